#include "protocol/cloud/CloudAmbervaleRelease.hpp"

#include <charconv>

#include "protocol/cloud/PreferredLanguage.hpp"
#include "protocol/cloud/VeltoLegal.hpp"
#include "protocol/http/HTTPURL.hpp"
#include "protocol/wire/JSONFields.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {

std::int64_t CloudAmbervaleRelease::buildNumber() const { return buildNumber(build); }

std::int64_t CloudAmbervaleRelease::buildNumber(std::string_view build) {
    std::string_view digits = build;
    // from_chars takes a "-" but no "+": one "+" is allowed in front of digits.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits.front() == '-') return 0;
    }
    std::int64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (error != std::errc() || stop != end) return 0;
    return value;
}

std::string CloudAmbervaleRelease::localizedNotes(const std::optional<std::string>& preferredLanguage) const {
    const bool portuguese = preferredLanguage && UnicodeText::lowercased(*preferredLanguage).starts_with("pt");
    const std::string& primary = portuguese ? notesPt : notesEn;
    const std::string& fallback = portuguese ? notesEn : notesPt;
    return UnicodeText::trimmed(primary.empty() ? fallback : primary);
}

std::string CloudAmbervaleRelease::localizedNotes() const { return localizedNotes(PreferredLanguage::first()); }

std::string CloudAmbervaleRelease::resolvedDownloadURL() const {
    if (downloadUrl) {
        if (HTTPURL::parse(*downloadUrl)) return *downloadUrl;
        if (downloadUrl->starts_with("/")) {
            std::string onOrigin = VeltoLegal::webOrigin() + *downloadUrl;
            if (HTTPURL::parse(onOrigin)) return onOrigin;
        }
    }
    return VeltoLegal::webOrigin() + "/download/mac-ambervale";
}

Json CloudAmbervaleRelease::toJSON() const {
    return JSONFieldWriter()
        .string("id", id)
        .string("version", version)
        .string("build", build)
        .string("sha256", sha256)
        .integer("size_bytes", sizeBytes)
        .string("notes_en", notesEn)
        .string("notes_pt", notesPt)
        .string("filename", filename)
        .boolean("is_latest", isLatest)
        .string("published_at", publishedAt)
        .string("download_url", downloadUrl)
        .take();
}

CloudAmbervaleRelease CloudAmbervaleRelease::fromJSON(const Json& json) {
    JSONFieldReader in(json, "CloudAmbervaleRelease");
    return CloudAmbervaleRelease{in.string("id"),           in.string("version"),       in.string("build"),
                                 in.string("sha256"),       in.integer("size_bytes"),   in.string("notes_en"),
                                 in.string("notes_pt"),     in.string("filename"),      in.boolean("is_latest"),
                                 in.string("published_at"), in.optionalString("download_url")};
}

}  // namespace velto
