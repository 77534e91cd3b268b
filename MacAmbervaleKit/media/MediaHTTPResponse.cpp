#include "MacAmbervaleKit/media/MediaHTTPResponse.hpp"

namespace velto {

MediaHTTPResponse MediaHTTPResponse::text(int status, std::string body, Headers headers) {
    return MediaHTTPResponse{status, reasonPhrase(status), std::move(headers), std::move(body), "text/plain"};
}

std::string MediaHTTPResponse::bytes() const {
    Headers all = headers;
    if (contentType) all["Content-Type"] = *contentType;
    all["Content-Length"] = std::to_string(body.size());
    all["Connection"] = "close";
    return head(status, reason, all) + body;
}

std::string MediaHTTPResponse::reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

std::string MediaHTTPResponse::head(int status, const std::string& reason, const Headers& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    return out;
}

MediaHTTPResponse::Headers corsHeaders(const std::optional<std::string>& origin) {
    MediaHTTPResponse::Headers headers{{"Vary", "Origin"}};
    if (origin && !origin->empty()) headers["Access-Control-Allow-Origin"] = *origin;
    return headers;
}

}  // namespace velto
