#include "MacAmbervaleKit/hostagent/HostAgentResponsesProvider.hpp"

#include "MacAmbervaleKit/hostagent/HostAgentJSONSelection.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentJob.hpp"
#include "MacAmbervaleKit/hostagent/HostAgentStreamFields.hpp"
#include "protocol/http/HTTPURL.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UUIDString.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

namespace Fields = HostAgentStreamFields;

// What parseResponsesEvent and mergeItem look at; the rest of an event (a
// final one repeats the whole response) is parsed past, not built.
const HostAgentJSONSelection kItemFields{{{"type"}, {"call_id"}, {"id"}, {"name"}, {"arguments"}}};
const HostAgentJSONSelection kEventFields{{{"type"}, {"delta"}, {"call_id"}, {"item", &kItemFields}}};

Json messageItem(const std::string& role, const char* contentType, const std::string& text) {
    return {{"type", "message"}, {"role", role}, {"content", Json::array({{{"type", contentType}, {"text", text}}})}};
}

void appendAssistantItems(const Json& message, Json& input) {
    const std::string content = Fields::textOr(message, "content");
    const Json* calls = Fields::member(message, "tool_calls");
    if (!Fields::isArrayOfObjects(calls)) {
        input.push_back(messageItem("assistant", "output_text", content));
        return;
    }
    if (!content.empty()) input.push_back(messageItem("assistant", "output_text", content));
    const Json empty = Json::object();
    for (const auto& call : *calls) {
        const Json* function = Fields::objectMember(call, "function");
        const Json& fn = function ? *function : empty;
        input.push_back({{"type", "function_call"},
                         {"call_id", Fields::textOr(call, "id", randomUUIDString())},
                         {"name", Fields::textOr(fn, "name")},
                         {"arguments", Fields::textOr(fn, "arguments", "{}")}});
    }
}

void noteCall(HostAgentResponsesRoundState& state, const std::string& key) {
    if (state.calls.find(key) == state.calls.end()) {
        state.callOrder.push_back(key);
        state.calls[key];
    }
}

void mergeItem(const Json& item, HostAgentResponsesRoundState& state) {
    if (!item.is_object() || Fields::textOr(item, "type") != "function_call") return;
    const std::string key = Fields::textOr(item, "call_id", Fields::textOr(item, "id", randomUUIDString()));
    const std::string name = Fields::textOr(item, "name");
    const std::string arguments = Fields::textOr(item, "arguments");
    if (arguments.size() > HostAgentModelStream::maximumAnswerBytes) {
        throw Error("HostAgent", 4, "A tool call's arguments are longer than 16 MiB");
    }
    noteCall(state, key);
    auto& [storedName, storedArguments] = state.calls[key];
    if (!name.empty()) storedName = name;
    if (!arguments.empty()) storedArguments = arguments;
}

}  // namespace

std::optional<Json> HostAgentResponsesProvider::responsesTools(const Json& definition) {
    const Json* function = Fields::objectMember(definition, "function");
    if (!function) return std::nullopt;
    const Json* parameters = Fields::objectMember(*function, "parameters");
    return Json{{"type", "function"},
                {"name", Fields::textOr(*function, "name")},
                {"description", Fields::textOr(*function, "description")},
                {"parameters", parameters ? *parameters : Json::object()}};
}

Json HostAgentResponsesProvider::requestBody(const std::string& model, const Json& history, const Json& tools) {
    Json input = Json::array();
    std::string instructions;
    for (const auto& message : history) {
        const std::string role = Fields::textOr(message, "role");
        if (role == "system") {
            instructions = Fields::textOr(message, "content");
        } else if (role == "tool") {
            input.push_back({{"type", "function_call_output"},
                             {"call_id", Fields::textOr(message, "tool_call_id")},
                             {"output", Fields::textOr(message, "content")}});
        } else if (role == "assistant") {
            appendAssistantItems(message, input);
        } else {
            input.push_back(messageItem("user", "input_text", Fields::textOr(message, "content")));
        }
    }
    Json body{{"model", model}, {"input", std::move(input)}, {"stream", true}, {"store", false}};
    if (!instructions.empty()) body["instructions"] = instructions;
    if (tools.is_array() && !tools.empty()) {
        Json flat = Json::array();
        for (const auto& definition : tools) {
            if (auto converted = responsesTools(definition)) flat.push_back(std::move(*converted));
        }
        body["tools"] = std::move(flat);
        body["tool_choice"] = "auto";
    }
    return body;
}

HTTPRequest HostAgentResponsesProvider::makeRequest(const AmbervaleHostAgentStartRequest& request,
                                                   const Json& history, const Json& tools) const {
    const std::string accountId = UnicodeText::trimmed(request.accountId.value_or(""));
    if (accountId.empty()) throw Error("HostAgent", 2, "Codex OAuth requires account id");
    const auto origin = HTTPURL::parse(origin_);
    const auto url = origin ? origin->rebuilt(origin->scheme, path) : std::nullopt;
    if (!url) throw Error("HostAgent", 3, "Unsupported base URL scheme");
    HTTPRequest http;
    http.method = "POST";
    http.url = *url;
    http.headers = {{"Content-Type", "application/json"},
                    {"Accept", "text/event-stream"},
                    {"Authorization", "Bearer " + request.credential},
                    {"ChatGPT-Account-Id", accountId},
                    {"originator", "velto_mac_ambervale"},
                    {"User-Agent", "VeltoMacAmbervale"},
                    {"OpenAI-Beta", "responses=experimental"}};
    http.body = writeCompactJSON(requestBody(request.model, history, tools));
    return http;
}

HostAgentRoundResult HostAgentResponsesProvider::streamResponses(const AmbervaleHostAgentStartRequest& request,
                                                                 const Json& history, const Json& tools,
                                                                 const std::weak_ptr<HostAgentJob>& job,
                                                                 std::stop_token stop) const {
    HTTPRequest http = makeRequest(request, history, tools);
    http.stop = std::move(stop);
    HostAgentResponsesRoundState state;
    stream_.exchange(std::move(http), "Codex", [&](std::string_view line) {
        parseResponsesEvent(line, state, job);
        return true;
    });
    return {std::move(state.text), toolCalls(state)};
}

void HostAgentResponsesProvider::parseResponsesEvent(std::string_view line, HostAgentResponsesRoundState& state,
                                                     const std::weak_ptr<HostAgentJob>& job) {
    const auto payload = Fields::dataPayload(line);
    if (!payload || payload->empty() || *payload == "[DONE]") return;
    const auto event = kEventFields.read(*payload);
    if (!event) return;
    const std::string type = Fields::textOr(*event, "type");
    if (type == "response.output_text.delta" || type == "response.text.delta") {
        const std::string* delta = Fields::textMember(*event, "delta");
        if (!delta || delta->empty()) return;
        HostAgentModelStream::appendBounded(state.text, *delta, "The model's answer");
        HostAgentJob::appendAssistantDelta(*delta, job);
    } else if (type == "response.output_item.added" || type == "response.output_item.done") {
        if (const Json* item = Fields::member(*event, "item")) mergeItem(*item, state);
    } else if (type == "response.function_call_arguments.delta") {
        const std::string* callId = Fields::textMember(*event, "call_id");
        const std::string* delta = Fields::textMember(*event, "delta");
        if (!callId || !delta) return;
        noteCall(state, *callId);
        HostAgentModelStream::appendBounded(state.calls[*callId].second, *delta, "A tool call's arguments");
    }
}

std::vector<HostAgentToolCall> HostAgentResponsesProvider::toolCalls(const HostAgentResponsesRoundState& state) {
    std::vector<HostAgentToolCall> calls;
    for (const auto& id : state.callOrder) {
        const auto& [name, arguments] = state.calls.at(id);
        if (!name.empty()) calls.push_back({id, name, arguments});
    }
    return calls;
}

}  // namespace velto
