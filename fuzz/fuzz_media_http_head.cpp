// Arbitrary bytes as a browser or any local program sends them to the media
// HTTP bridge: cut into receives, gathered into a head, parsed, queried and
// routed. The head buffer must stay bounded, and no answer may carry a
// header value with a line break or another control character, whatever
// the request held: that would let a page forge headers of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/Clock.hpp"
#include "MacAmbervaleKit/core/PeerProofs.hpp"
#include "MacAmbervaleKit/media/AmbervaleMediaHTTPOrigins.hpp"
#include "MacAmbervaleKit/media/MediaHTTPHeadReader.hpp"
#include "MacAmbervaleKit/media/MediaHTTPRouter.hpp"
#include "support/FakeUserDefaults.hpp"

using namespace velto;

namespace {

void requireCleanHead(const MediaHTTPResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (holdsControlCharacter(name) || holdsControlCharacter(value)) std::abort();
    }
    const std::string bytes = response.bytes();
    const auto headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) std::abort();
}

MediaHTTPRouter& router() {
    static ManualClock clock;
    static auto defaults = [] {
        auto made = std::make_shared<FakeUserDefaults>();
        AmbervaleMediaHTTPOrigins::setAllowedOrigins(*made, {"http://127.0.0.1:5000"});
        return made;
    }();
    static MediaHTTPRouter instance(clock, defaults, 27823);
    return instance;
}

void keepLogsInSandbox() {
    static const bool done = [] {
        const auto folder = std::filesystem::path(VELTO_FUZZ_SANDBOX_PARENT) / "media-http-logs";
        std::filesystem::create_directories(folder);
        AmbervaleFileLogger::setLogsFolderForTesting(folder);
        return true;
    }();
    (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks how the input is cut into receives, as a network would.
    if (size < 1) return 0;
    keepLogsInSandbox();
    const std::size_t chunk = 1 + (std::size_t{data[0]} * 97) % MediaHTTPHeadReader::kMaxReceiveBytes;
    MediaHTTPHeadReader reader;
    auto outcome = MediaHTTPHeadReader::Outcome::needMore;
    for (std::size_t offset = 1; offset < size && outcome == MediaHTTPHeadReader::Outcome::needMore;
         offset += chunk) {
        const std::size_t end = offset + chunk < size ? offset + chunk : size;
        outcome = reader.feed(std::span(data + offset, end - offset));
        if (reader.buffered() > 2 * MediaHTTPHeadReader::kMaxReceiveBytes) std::abort();
    }
    if (outcome != MediaHTTPHeadReader::Outcome::complete) return 0;
    const std::string& head = *reader.head();
    if (const auto request = parseRequest(head)) {
        for (const char* name : {"tier", "target", "udid", "view"}) (void)queryValue(request->query, name);
    }
    // As the owner's own process: the whole of admission and routing is fuzzed.
    const auto route = router().routeMediaHTTPRequest(head, PeerProofs::kOwnerPeer);
    if (const auto* answer = std::get_if<MediaHTTPRouter::Answer>(&route)) requireCleanHead(answer->response);
    return 0;
}
