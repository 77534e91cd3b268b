#include "MacAmbervaleKit/hostagent/HostAgentChatCompletionsProvider.hpp"

#include "MacAmbervaleKit/hostagent/HostAgentJob.hpp"

#include <algorithm>
#include <cctype>

#include "MacAmbervaleKit/hostagent/HostAgentChatCompletionsChunk.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentStreamFields.hpp"
#include "protocol/http/HTTPURL.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UUIDString.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace Fields = HostAgentStreamFields;

// The scheme a URL text starts with ("file" of "file:///etc"), lower-cased;
// none when the text does not start like a URL.
std::optional<std::string> schemeOf(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    std::string scheme;
    for (const char c : text.substr(0, colon)) {
        const auto byte = static_cast<unsigned char>(c);
        if (!std::isalnum(byte) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme.push_back(static_cast<char>(std::tolower(byte)));
    }
    return scheme;
}

void mergeFragment(const HostAgentChatCompletionsChunk::Fragment& fragment,
                   HostAgentChatCompletionsRoundState& state) {
    auto& entry = state.calls[fragment.index];
    if (fragment.id) entry.id = *fragment.id;
    if (!fragment.hasFunction) return;
    if (fragment.name) HostAgentModelStream::appendBounded(entry.name, *fragment.name, "A tool call's name");
    if (fragment.arguments) {
        HostAgentModelStream::appendBounded(entry.arguments, *fragment.arguments, "A tool call's arguments");
    }
}

}  // namespace

std::string HostAgentChatCompletionsProvider::endpointURL(const std::optional<std::string>& baseURL,
                                                          const std::string& defaultBaseURL) {
    std::optional<HTTPURL> base;
    const std::string trimmed = UnicodeText::trimmed(baseURL.value_or(""));
    if (!trimmed.empty()) {
        const auto scheme = schemeOf(trimmed);
        if (scheme && *scheme != "http" && *scheme != "https") {
            throw Error("HostAgent", 3, "Unsupported base URL scheme");
        }
        base = HTTPURL::parse(trimmed);
    }
    if (!base) base = HTTPURL::parse(defaultBaseURL);
    const auto url = base ? base->appendingPathComponent("chat/completions") : std::nullopt;
    if (!url) throw Error("HostAgent", 3, "Unsupported base URL scheme");
    return url->text;
}

// A base URL a teammate named is posted to from the host, outside the
// teammate's sandbox: it may not lead back to this computer, whose local
// services would take the host for their owner. The owner's own jobs, and
// the built-in address the owner chose, may use a model server here.
bool HostAgentChatCompletionsProvider::namesOtherComputersOnly(const AmbervaleHostAgentStartRequest& request,
                                                               const std::weak_ptr<HostAgentJob>& job) {
    if (UnicodeText::trimmed(request.baseURL.value_or("")).empty()) return false;
    const auto held = job.lock();
    return !held || held->tenantUserId.has_value();
}

HTTPRequest HostAgentChatCompletionsProvider::makeRequest(const AmbervaleHostAgentStartRequest& request,
                                                          const Json& history, const Json& tools) const {
    HTTPRequest http;
    http.method = "POST";
    http.url = endpointURL(request.baseURL, defaultBaseURL_);
    http.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + request.credential}};
    Json body{{"model", request.model}, {"messages", history}, {"stream", true}};
    if (tools.is_array() && !tools.empty()) {
        body["tools"] = tools;
        body["tool_choice"] = "auto";
    }
    http.body = writeCompactJSON(body);
    return http;
}

HostAgentRoundResult HostAgentChatCompletionsProvider::streamChatCompletions(
    const AmbervaleHostAgentStartRequest& request, const Json& history, const Json& tools,
    const std::weak_ptr<HostAgentJob>& job, std::stop_token stop) const {
    HTTPRequest http = makeRequest(request, history, tools);
    http.stop = std::move(stop);
    http.otherComputersOnly = namesOtherComputersOnly(request, job);
    HostAgentChatCompletionsRoundState state;
    stream_.exchange(std::move(http), "API",
                     [&](std::string_view line) { return parseChatCompletionsChunk(line, state, job); });
    return {std::move(state.text), toolCalls(state)};
}

bool HostAgentChatCompletionsProvider::parseChatCompletionsChunk(std::string_view line,
                                                                 HostAgentChatCompletionsRoundState& state,
                                                                 const std::weak_ptr<HostAgentJob>& job) {
    const auto payload = Fields::dataPayload(line);
    if (!payload) return true;
    if (*payload == "[DONE]") return false;
    const auto chunk = HostAgentChatCompletionsChunk::read(*payload);
    if (!chunk || !chunk->hasDelta) return true;
    if (chunk->content && !chunk->content->empty()) {
        HostAgentModelStream::appendBounded(state.text, *chunk->content, "The model's answer");
        HostAgentJob::appendAssistantDelta(*chunk->content, job);
    }
    if (chunk->toolCalls) {
        for (const auto& fragment : *chunk->toolCalls) mergeFragment(fragment, state);
    }
    return true;
}

std::vector<HostAgentToolCall> HostAgentChatCompletionsProvider::toolCalls(
    const HostAgentChatCompletionsRoundState& state) {
    std::vector<HostAgentToolCall> calls;
    for (const auto& [index, entry] : state.calls) {
        if (entry.name.empty()) continue;
        calls.push_back({entry.id.empty() ? randomUUIDString() : entry.id, entry.name, entry.arguments});
    }
    return calls;
}

}  // namespace velto
