#include "MacAmbervaleKit/agent/AmbervaleAgentLogMethods.hpp"

#include <utf8proc.h>

#include "MacAmbervaleKit/agent/AmbervaleAgentParams.hpp"
#include "MacAmbervaleKit/core/AmbervaleFileLogger.hpp"
#include "MacAmbervaleKit/core/BlockingWork.hpp"
#include "protocol/wire/Error.hpp"
#include "protocol/wire/UnicodeText.hpp"

namespace velto {
namespace {

using Result = boost::asio::awaitable<AmbervaleJSON>;

// What a report writes and answers; worked out before the write.
struct Report {
    std::string body;
    std::string category;
    std::optional<std::string> title;
};

Result saveReport(Report report, std::string party) {
    if (UnicodeText::characterCount(report.body) > AmbervaleAgentLogMethods::kReportLimit) {
        report.body = UnicodeText::characterPrefix(report.body, AmbervaleAgentLogMethods::kReportLimit) +
                      "\n\n\xE2\x80\xA6[truncated]";
    }
    // The logger answers the report's path even when its write failed, so
    // the file itself is what tells whether the report was kept.
    auto save = [report]() -> std::filesystem::path {
        const auto file = AmbervaleFileLogger::saveClientReport(report.body, report.category, report.title);
        std::error_code error;
        return !file.empty() && std::filesystem::is_regular_file(file, error) ? file : std::filesystem::path();
    };
    const std::filesystem::path file = co_await BlockingWork::run(std::move(party), std::move(save));
    if (file.empty()) throw Error("AmbervaleAgent", -32000, "logs.report could not write the report");
    const std::string title =
        report.title ? UnicodeText::characterPrefix(*report.title, AmbervaleAgentLogMethods::kTitleLimit) : "";
    AmbervaleFileLogger::logLine("REPORT " + file.filename().string() + " title=" + title, "client-report");
    co_return AmbervaleJSON(AmbervaleJSON::Object{
        {"ok", AmbervaleJSON(true)},
        {"path", AmbervaleJSON(file.string())},
        {"file", AmbervaleJSON(file.filename().string())},
        {"bytes", AmbervaleJSON(static_cast<std::int64_t>(report.body.size()))},
    });
}

Result logsReport(AmbervaleAgentMethodContext&, const AmbervaleAgentCall& call) {
    const AmbervaleAgentParams params(call.request);
    const std::string level = AmbervaleAgentLogMethods::uppercased(params.string("level").value_or("error"));
    std::string category = params.text("category");
    if (category.empty()) category = "client";
    const std::string message = params.text("message");
    if (message.empty()) throw Error("AmbervaleAgent", -32602, "logs.report requires params.message");
    if (level == "REPORT" || AmbervaleAgentLogMethods::isReportCategory(category)) {
        // Named, not a temporary inside co_await: g++ 12 destroys such
        // temporaries twice.
        Report report{message, category, params.string("title")};
        std::string party = call.caller.party;
        AmbervaleJSON answer = co_await saveReport(std::move(report), std::move(party));
        co_return answer;
    }
    std::string line = message;
    if (UnicodeText::characterCount(line) > AmbervaleAgentLogMethods::kMessageLimit) {
        line = UnicodeText::characterPrefix(line, AmbervaleAgentLogMethods::kMessageLimit) + "\xE2\x80\xA6";
    }
    category = UnicodeText::characterPrefix(category, AmbervaleAgentLogMethods::kCategoryLimit);
    // The client is told true only once its line is in the file: a host
    // whose log cannot be written (a full disk, a read-only folder) says so.
    auto write = [message = level + " " + line, category]() {
        return AmbervaleFileLogger::logLineSync(message, category);
    };
    const bool written = co_await BlockingWork::run(call.caller.party, std::move(write));
    if (!written) throw Error("AmbervaleAgent", -32000, "logs.report could not write to the host's log");
    co_return AmbervaleJSON(true);
}

}  // namespace

std::string AmbervaleAgentLogMethods::uppercased(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        utf8proc_int32_t scalar = -1;
        const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                             static_cast<utf8proc_ssize_t>(text.size() - at), &scalar);
        if (length <= 0) {
            out += text[at++];
            continue;
        }
        utf8proc_uint8_t encoded[4];
        const auto size = utf8proc_encode_char(utf8proc_toupper(scalar), encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
        at += static_cast<std::size_t>(length);
    }
    return out;
}

bool AmbervaleAgentLogMethods::isReportCategory(const std::string& category) {
    return category == "client-report" || category == "vscode-report" || category == "cursor-report";
}

std::span<const AmbervaleAgentMethodEntry> AmbervaleAgentLogMethods::methods() {
    static constexpr AmbervaleAgentMethodEntry table[] = {{AmbervaleRPCMethod::logsReport, logsReport}};
    return table;
}

}  // namespace velto
