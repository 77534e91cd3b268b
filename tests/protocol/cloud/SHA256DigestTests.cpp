#include "protocol/cloud/SHA256Digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velto {
namespace {

TEST(SHA256Digest, KnownDigestsInLowerCaseHex) {
    EXPECT_EQ(SHA256Digest::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(SHA256Digest::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // FIPS 180-4's two-block message.
    EXPECT_EQ(SHA256Digest::hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(SHA256Digest::hex(std::string("\0\xff", 2)).size(), 64u);
}

TEST(SHA256Digest, PiecesHashLikeTheWhole) {
    const std::string archive(100000, 'z');
    SHA256Digest digest;
    for (std::size_t at = 0; at < archive.size(); at += 4093) digest.update(std::string_view(archive).substr(at, 4093));
    EXPECT_EQ(digest.finalHex(), SHA256Digest::hex(archive));
}

}  // namespace
}  // namespace velto
