#include "protocol/wire/AmbervaleHostAgentStartRequest.hpp"

#include <ostream>

#include "protocol/wire/JSONFields.hpp"

namespace velto {
namespace {

constexpr const char* kRedacted = "<redacted>";

void writeOptional(std::ostream& out, const char* key, const std::optional<std::string>& value) {
    out << ' ' << key << '=';
    if (value) {
        out << '"' << *value << '"';
    } else {
        out << "nil";
    }
}

}  // namespace

Json AmbervaleHostAgentStartRequest::toJSON() const {
    return JSONFieldWriter()
        .string("jobId", jobId)
        .string("workspaceRelative", workspaceRelative)
        .string("provider", provider)
        .string("model", model)
        .value("authKind", kAmbervaleHostAgentAuthKinds.toJSON(authKind))
        .string("credential", credential)
        .string("accountId", accountId)
        .string("baseURL", baseURL)
        .string("systemPrompt", systemPrompt)
        .string("userPrompt", userPrompt)
        .integer("maxIterations", maxIterations)
        .string("githubToken", githubToken)
        .take();
}

AmbervaleHostAgentStartRequest AmbervaleHostAgentStartRequest::fromJSON(const Json& json) {
    JSONFieldReader in(json, "AmbervaleHostAgentStartRequest");
    auto authKind = [](const Json& value) { return kAmbervaleHostAgentAuthKinds.fromJSON(value); };
    return AmbervaleHostAgentStartRequest{in.string("jobId"),
                                          in.string("workspaceRelative"),
                                          in.string("provider"),
                                          in.string("model"),
                                          in.record("authKind", authKind),
                                          in.string("credential"),
                                          in.optionalString("accountId"),
                                          in.optionalString("baseURL"),
                                          in.string("systemPrompt"),
                                          in.string("userPrompt"),
                                          in.integer("maxIterations"),
                                          in.optionalString("githubToken")};
}

std::ostream& operator<<(std::ostream& out, const AmbervaleHostAgentStartRequest& request) {
    out << "AmbervaleHostAgentStartRequest(jobId=\"" << request.jobId << "\" workspaceRelative=\""
        << request.workspaceRelative << "\" provider=\"" << request.provider << "\" model=\"" << request.model
        << "\" authKind=" << rawValue(request.authKind) << " credential=" << kRedacted;
    writeOptional(out, "accountId", request.accountId);
    writeOptional(out, "baseURL", request.baseURL);
    out << " systemPrompt=\"" << request.systemPrompt << "\" userPrompt=\"" << request.userPrompt
        << "\" maxIterations=" << request.maxIterations << " githubToken=" << (request.githubToken ? kRedacted : "nil")
        << ')';
    return out;
}

}  // namespace velto
