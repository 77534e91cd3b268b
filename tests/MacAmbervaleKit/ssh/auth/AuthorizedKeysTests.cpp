#include "MacAmbervaleKit/ssh/auth/AuthorizedKeys.hpp"

#include <gtest/gtest.h>

#include "MacAmbervaleKit/ssh/SSHTestKeys.hpp"
#include "support/TestSupport.hpp"

namespace velto {
namespace {

using test::SSHTestKey;

TEST(AuthorizedKeys, ReadsKeyLinesInFileOrderAndSkipsTheRest) {
    auto ed25519 = SSHTestKey::generate();
    auto ecdsa = SSHTestKey::generate(SSH_KEYTYPE_ECDSA_P256);
    auto third = SSHTestKey::generate();
    const std::string text = "# owner's keys\n"
                             "   \t# a comment after blanks\n"
                             "\n" +
                             ed25519.line("laptop") + "\r\n" +
                             "from=\"10.0.0.1\" " + third.line() + "\n" +  // options are not supported
                             "ssh-ed25519 not-base64!!\n" +
                             "ssh-rsa " + ed25519.base64() + "\n" +  // the blob names another type
                             "\t  " + ecdsa.line() + "  \u2028" + third.line("last");
    auto keys = AuthorizedKeys::parse(text);
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_TRUE(keys[0].matches(ed25519.key.get()));
    EXPECT_TRUE(keys[1].matches(ecdsa.key.get()));
    EXPECT_TRUE(keys[2].matches(third.key.get()));
    EXPECT_FALSE(keys[0].matches(ecdsa.key.get()));
}

TEST(AuthorizedKeys, EveryLineBreakKindSeparatesLines) {
    auto a = SSHTestKey::generate();
    auto b = SSHTestKey::generate();
    for (std::string separator : {"\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
        auto keys = AuthorizedKeys::parse(a.line() + separator + b.line());
        ASSERT_EQ(keys.size(), 2u) << "separator bytes " << separator.size();
        EXPECT_TRUE(keys[1].matches(b.key.get()));
    }
}

TEST(AuthorizedKeys, MissingOrNonUTF8FileGivesNoList) {
    test::TempDir dir;
    EXPECT_FALSE(AuthorizedKeys::read(dir / "absent"));
    auto key = SSHTestKey::generate();
    test::writeFile(dir / "latin1", key.line() + "\n# caf\xe9\n");
    EXPECT_FALSE(AuthorizedKeys::read(dir / "latin1"));
    test::writeFile(dir / "good", key.line() + "\n");
    auto keys = AuthorizedKeys::read(dir / "good");
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_TRUE((*keys)[0].matches(key.key.get()));
}

TEST(SSHPublicKey, CertificatesAreNotPlainKeys) {
    auto key = SSHTestKey::generate();
    EXPECT_FALSE(SSHPublicKey::fromOpenSSH("ssh-ed25519-cert-v01@openssh.com", key.base64()));
    EXPECT_TRUE(SSHPublicKey::fromOpenSSH("ssh-ed25519", key.base64()));
}

TEST(SSHPublicKey, ACopyOfAPrivateKeyMatchesItsPublicLine) {
    auto key = SSHTestKey::generate();
    auto copy = SSHPublicKey::copyOf(key.key.get());
    auto parsed = SSHPublicKey::fromOpenSSH(key.typeName(), key.base64());
    ASSERT_TRUE(copy && parsed);
    EXPECT_TRUE(*copy == *parsed);
}

}  // namespace
}  // namespace velto
