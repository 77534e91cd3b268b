#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velto {

// What a release's signature binds: the archive's SHA-256 together with the
// version and build the archive holds, so that a validly signed archive
// cannot be offered as another release. The release tooling writes it
// beside the archive as "<archive>.manifest", one JSON object
//   {"sha256": "<64 lower-case hex digits>", "version": "...", "build": "..."}
// and signs its exact bytes with Ed25519 into "<archive>.sig".
struct AmbervaleReleaseManifest {
    std::string sha256;
    std::string version;
    std::string build;

    // The manifest in text, once its signature holds against the installed
    // bundle's key. Throws the updater's verificationFailed.
    static AmbervaleReleaseManifest verified(const std::filesystem::path& publicKeyPEM, const std::string& text,
                                             const std::string& signature);
    // Reads a manifest whose signature was already checked.
    static AmbervaleReleaseManifest parse(const std::string& text);

    // `build` read as the feed's build numbers are.
    std::int64_t buildNumber() const;
};

}  // namespace velto
