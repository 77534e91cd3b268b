#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire/JSONText.hpp"

namespace velto {

// One published build of this application in the cloud's release feed. Both
// notes keys must be present, even when empty.
struct CloudAmbervaleRelease {
    std::string id;
    std::string version;
    std::string build;   // the build number as text
    std::string sha256;  // hexadecimal, as the cloud writes it
    std::int64_t sizeBytes = 0;
    std::string notesEn;
    std::string notesPt;
    std::string filename;
    bool isLatest = false;
    std::string publishedAt;
    // An absolute URL, or a path on the vendor's web origin.
    std::optional<std::string> downloadUrl;

    bool operator==(const CloudAmbervaleRelease&) const = default;

    // `build` as a whole decimal number with an optional sign; anything else
    // (blanks included) or a value beyond 64 bits is 0.
    std::int64_t buildNumber() const;
    // The same reading of any build text.
    static std::int64_t buildNumber(std::string_view build);
    // The notes in the preferred language (Portuguese for any "pt…" tag,
    // English otherwise), the other language when those are empty, trimmed.
    std::string localizedNotes(const std::optional<std::string>& preferredLanguage) const;
    // The same for this user's preferred language.
    std::string localizedNotes() const;
    // Where to offer the download; the web origin's download page when the
    // release names no usable address.
    std::string resolvedDownloadURL() const;

    Json toJSON() const;
    static CloudAmbervaleRelease fromJSON(const Json& json);
};

}  // namespace velto
