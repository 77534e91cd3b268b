#include "protocol/proxy/ProxyHelperReply.hpp"

#include "protocol/wire/JSONFields.hpp"

namespace velto {

Json ProxyHelperReply::toJSON() const {
    JSONFieldWriter out;
    out.boolean("ok", ok).string("detail", detail).strings("applied", applied);
    if (failed) {
        Json map = Json::object();
        for (const auto& [service, text] : *failed) map[service] = text;
        out.value("failed", std::move(map));
    }
    return out.boolean("verified", verified)
        .string("systemProxyJSON", systemProxyJSON)
        .integer("protocolVersion", protocolVersion)
        .take();
}

ProxyHelperReply ProxyHelperReply::fromJSON(const Json& json) {
    JSONFieldReader in(json, "ProxyHelperReply");
    ProxyHelperReply reply;
    reply.ok = in.boolean("ok");
    reply.detail = in.string("detail");
    reply.applied = in.optionalStrings("applied");
    if (in.has("failed")) {
        std::map<std::string, std::string> failed;
        for (const auto& [service, text] : in.object("failed").items()) {
            if (!text.is_string()) in.fail("failed", "holds a value that is not text");
            failed[service] = text.get<std::string>();
        }
        reply.failed = std::move(failed);
    }
    reply.verified = in.optionalBoolean("verified");
    reply.systemProxyJSON = in.optionalString("systemProxyJSON");
    reply.protocolVersion = in.optionalInteger("protocolVersion");
    return reply;
}

std::string ProxyHelperReply::encode() const {
    try {
        return writeCompactJSON(toJSON());
    } catch (const std::exception&) {
        return R"({"ok":false,"detail":"encode falhou"})";
    }
}

std::optional<ProxyHelperReply> ProxyHelperReply::decode(const std::string& text) {
    try {
        return fromJSON(parseJSON(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velto
