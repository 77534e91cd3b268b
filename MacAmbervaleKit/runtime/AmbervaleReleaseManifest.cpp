#include "MacAmbervaleKit/runtime/AmbervaleReleaseManifest.hpp"

#include <regex>

#include "MacAmbervaleKit/runtime/AmbervaleReleaseSignature.hpp"
#include "MacAmbervaleKit/runtime/IAmbervaleUpdater.hpp"
#include "protocol/cloud/CloudAmbervaleRelease.hpp"
#include "protocol/wire/JSONFields.hpp"

namespace velto {
namespace {

[[noreturn]] void unreadable(const std::string& why) {
    throw IAmbervaleUpdater::UpdateError::verificationFailed("manifesto ilegível (" + why + ")");
}

}  // namespace

AmbervaleReleaseManifest AmbervaleReleaseManifest::verified(const std::filesystem::path& publicKeyPEM,
                                                            const std::string& text, const std::string& signature) {
    AmbervaleReleaseSignature::verify(publicKeyPEM, text, signature);
    return parse(text);
}

AmbervaleReleaseManifest AmbervaleReleaseManifest::parse(const std::string& text) {
    AmbervaleReleaseManifest manifest;
    try {
        const Json json = parseJSON(text);
        if (!json.is_object()) unreadable("não é um objeto");
        const JSONFieldReader fields(json, "AmbervaleReleaseManifest");
        manifest.sha256 = fields.string("sha256");
        manifest.version = fields.string("version");
        manifest.build = fields.string("build");
    } catch (const IAmbervaleUpdater::UpdateError&) {
        throw;
    } catch (const std::exception& error) {
        unreadable(error.what());
    }
    static const std::regex hex("[0-9a-f]{64}");
    if (!std::regex_match(manifest.sha256, hex)) unreadable("sha256");
    return manifest;
}

std::int64_t AmbervaleReleaseManifest::buildNumber() const { return CloudAmbervaleRelease::buildNumber(build); }

}  // namespace velto
