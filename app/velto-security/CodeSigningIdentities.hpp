#pragma once

#include <string>
#include <vector>

namespace velto::security {

// A certificate of the database that may sign code now.
struct CodeSigningIdentity {
    std::string sha1;  // 40 upper-case hexadecimal digits
    std::string name;  // the subject's common name, else the nickname
};

// The nicknames of "certutil -L" lines whose trust shows a private key
// ("u"): header lines and certificates without a key are skipped.
std::vector<std::string> nicknamesWithKey(const std::string& certutilListing);

// The certificates in PEM text that carry the code-signing extended key
// usage and whose validity period holds now.
std::vector<CodeSigningIdentity> codeSigningIdentities(const std::string& pem, const std::string& nickname);

// The lines "find-identity" prints: "  1) <SHA1> \"<name>\"" per identity,
// then "     <n> valid identities found".
std::string identityListing(const std::vector<CodeSigningIdentity>& identities);

}  // namespace velto::security
