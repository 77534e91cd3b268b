#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velto {

// The four scripts that shadow the build, signing and notarization tools in
// a teammate's bin folder. Their text is the same for every teammate: what
// is the teammate's (keychain, password, key) reaches them only through the
// environment the signing store prepares. Only the host's folder of the
// real tools and the path of velto-security are written in.
//
// The keychain password is piped into velto-security, never put on its
// command line, where any user of the machine could read it; the keychain
// is an NSS database folder, hence "-d" where a keychain file would be "-f";
// and the keychain path is quoted inside OTHER_CODE_SIGN_FLAGS, which the
// build splits like a shell would.
namespace TenantSigningWrapperScripts {

struct Script {
    std::string name;
    std::string text;
};

// xcodebuild, codesign, xcrun and notarytool, in that order.
std::vector<Script> scripts(const std::filesystem::path& toolFolder, const std::filesystem::path& securityTool);

// A path as one bash word: unchanged when it holds only characters no
// shell treats specially, else single-quoted.
std::string shellWord(const std::string& path);

}  // namespace TenantSigningWrapperScripts
}  // namespace velto
