// The tenant signing keychain tool: the six subcommands of the system
// "security" tool that tenant signing uses, over an NSS database folder
// driven through certutil and pk12util.
//
//   velto-security create-keychain -p - <keychain>
//   velto-security set-keychain-settings [-t <seconds>] [-l] [-u] <keychain>
//   velto-security unlock-keychain -p - <keychain>
//   velto-security import <file.p12> -k <keychain> -p - -P - [-T <app>]... [-A]
//   velto-security set-key-partition-list -S <list> [-s] -k - <keychain>
//   velto-security find-identity [-v] [-p <policy>] <keychain>
//
// Every password is "-" on the command line and one line of standard input,
// in the order of the options: "-p" is the keychain's, "-P" the bundle's.
// NSS databases have neither a lock timeout nor key partition lists, so the
// two settings subcommands only check that the keychain exists. NSS keeps no
// unlocked state between runs either: "unlock-keychain" checks the password,
// and "import" is handed it again.
//
// Each run of certutil or pk12util may take kNSSToolTimeLimit at most
// (VELTO_SECURITY_TOOL_SECONDS, whole seconds, may shorten it); one that
// outruns it is killed, and the subcommand ends with kTimedOut, the last
// line of its error stream "<tool> did not finish within <N> s and was
// ended".

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "CodeSigningIdentities.hpp"
#include "NSSToolRun.hpp"
#include "SecurityArguments.hpp"

namespace {

using namespace velto::security;
namespace fs = std::filesystem;

constexpr int kUsage = 2;
// What timeout(1) answers for a command that outran its limit.
constexpr int kTimedOut = 124;

std::chrono::seconds toolTimeLimit() {
    const char* text = std::getenv("VELTO_SECURITY_TOOL_SECONDS");
    if (!text) return kNSSToolTimeLimit;
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || seconds < 1 || seconds > kNSSToolTimeLimit.count()) return kNSSToolTimeLimit;
    return std::chrono::seconds(seconds);
}

NSSToolResult runTool(const std::vector<std::string>& argv, const std::vector<std::string>& passwords = {}) {
    const auto limit = toolTimeLimit();
    NSSToolResult result = runNSSTool(argv, passwords, limit);
    if (result.timedOut) {
        if (!result.standardError.empty() && result.standardError.back() != '\n') result.standardError += "\n";
        result.standardError += timeLimitMessage(argv.front(), limit) + "\n";
        result.status = kTimedOut;
    }
    return result;
}

std::string database(const std::string& keychain) { return "sql:" + keychain; }

// The one keychain operand; fails the command when it is missing or extra.
std::string keychainOperand(const SecurityArguments& arguments, std::size_t expected = 1) {
    if (arguments.positionals().size() != expected) throw std::invalid_argument("expected a keychain path");
    return arguments.positionals().back();
}

std::map<char, std::string> passwordsFromInput(const SecurityArguments& arguments) {
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    return readPasswords(arguments.passwordOrder(), std::move(input));
}

int passThrough(const NSSToolResult& result) {
    std::cout << result.standardOutput;
    std::cerr << result.standardError;
    return result.status;
}

bool isKeychain(const std::string& keychain) {
    std::error_code error;
    return fs::is_directory(keychain, error) && fs::exists(fs::path(keychain) / "key4.db", error);
}

int missingKeychain(const std::string& keychain) {
    std::cerr << "velto-security: " << keychain << ": The specified keychain could not be found.\n";
    return 50;
}

int createKeychain(const std::vector<std::string>& args) {
    const SecurityArguments arguments(args, {{'p'}, {}, {'p'}});
    if (!arguments.has('p')) throw std::invalid_argument("create-keychain needs -p -");
    const std::string keychain = keychainOperand(arguments);
    const auto passwords = passwordsFromInput(arguments);
    if (::mkdir(keychain.c_str(), 0700) != 0) {
        std::cerr << "velto-security: " << keychain << ": " << std::strerror(errno) << "\n";
        return 48;
    }
    const auto result = runTool({"certutil", "-N", "-d", database(keychain), "-f", passwordFile(0)},
                                {passwords.at('p')});
    if (result.status != 0) {
        std::error_code ignored;
        fs::remove_all(keychain, ignored);
    }
    return passThrough(result);
}

int checkedSetting(const std::vector<std::string>& args, const SecurityArguments::Grammar& grammar) {
    const SecurityArguments arguments(args, grammar);
    const std::string keychain = keychainOperand(arguments);
    passwordsFromInput(arguments);
    return isKeychain(keychain) ? 0 : missingKeychain(keychain);
}

int unlockKeychain(const std::vector<std::string>& args) {
    const SecurityArguments arguments(args, {{'p'}, {}, {'p'}});
    if (!arguments.has('p')) throw std::invalid_argument("unlock-keychain needs -p -");
    const std::string keychain = keychainOperand(arguments);
    const auto passwords = passwordsFromInput(arguments);
    if (!isKeychain(keychain)) return missingKeychain(keychain);
    // Listing the keys needs the password; an empty database answers "no
    // keys found" after a successful login and a bad password before it.
    const auto result = runTool({"certutil", "-K", "-d", database(keychain), "-f", passwordFile(0)},
                                {passwords.at('p')});
    if (result.timedOut) return passThrough(result);
    const std::string said = result.standardOutput + result.standardError;
    const bool loggedIn = result.status == 0 || (said.find("no keys found") != std::string::npos &&
                                                 said.find("could not authenticate") == std::string::npos);
    if (loggedIn) return 0;
    std::cerr << "velto-security: unlock-keychain: The user name or passphrase you entered is not correct.\n";
    return 51;
}

int importBundle(const std::vector<std::string>& args) {
    const SecurityArguments arguments(args, {{'k', 'p', 'P', 'T', 'f', 't'}, {'A'}, {'p', 'P'}});
    if (arguments.positionals().size() != 1 || !arguments.has('k') || !arguments.has('p')) {
        throw std::invalid_argument("import needs <file> -k <keychain> -p - [-P -]");
    }
    const std::string keychain = arguments.value('k');
    const auto passwords = passwordsFromInput(arguments);
    if (!isKeychain(keychain)) return missingKeychain(keychain);
    const std::string bundlePassword = arguments.has('P') ? passwords.at('P') : std::string();
    // "-T" (applications allowed to use the key) has no NSS counterpart:
    // any process that knows the database password may use its keys.
    return passThrough(runTool({"pk12util", "-i", arguments.positionals().front(), "-d", database(keychain), "-k",
                                passwordFile(0), "-w", passwordFile(1)},
                               {passwords.at('p'), bundlePassword}));
}

int findIdentity(const std::vector<std::string>& args) {
    const SecurityArguments arguments(args, {{'p', 's'}, {'v'}, {}});
    const std::string keychain = keychainOperand(arguments);
    if (!isKeychain(keychain)) return missingKeychain(keychain);
    const auto listing = runTool({"certutil", "-L", "-d", database(keychain)});
    if (listing.status != 0) return passThrough(listing);
    std::vector<CodeSigningIdentity> identities;
    for (const auto& nickname : nicknamesWithKey(listing.standardOutput)) {
        const auto pem = runTool({"certutil", "-L", "-d", database(keychain), "-n", nickname, "-a"});
        if (pem.timedOut) return passThrough(pem);
        if (pem.status != 0) continue;
        for (auto& identity : codeSigningIdentities(pem.standardOutput, nickname)) {
            identities.push_back(std::move(identity));
        }
    }
    std::cout << identityListing(identities);
    return 0;
}

int run(const std::string& command, const std::vector<std::string>& args) {
    if (command == "create-keychain") return createKeychain(args);
    if (command == "set-keychain-settings") return checkedSetting(args, {{'t'}, {'l', 'u'}, {}});
    if (command == "unlock-keychain") return unlockKeychain(args);
    if (command == "import") return importBundle(args);
    if (command == "set-key-partition-list") return checkedSetting(args, {{'S', 'k'}, {'s'}, {'k'}});
    if (command == "find-identity") return findIdentity(args);
    throw std::invalid_argument("unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: velto-security <command> [options] <keychain>\n";
        return kUsage;
    }
    try {
        return run(argv[1], std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::invalid_argument& error) {
        std::cerr << "velto-security: " << argv[1] << ": " << error.what() << "\n";
        return kUsage;
    } catch (const std::exception& error) {
        std::cerr << "velto-security: " << argv[1] << ": " << error.what() << "\n";
        return 1;
    }
}
