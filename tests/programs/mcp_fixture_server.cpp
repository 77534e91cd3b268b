// A small MCP server on standard input and output for the proxy's tests. The
// first argument picks how it misbehaves:
//   normal       answers initialize, tools/list (echo, env) and tools/call
//   banner       prints a line that is not JSON first, then behaves normally
//   string-id    answers with the id as decimal text
//   huge-id      answers every request with the id 1e300
//   exit-on-call exits without a reply when a tool is called
//   exit-on-second-call  answers the first tool call, exits at the next
//   long-line    answers a call with 2,000,001 bytes and no line feed
//   silent       reads and never answers
//   silent-on-call       answers all but tool calls
//   invalid-utf8-on-call writes a line that is not UTF-8 in the same write
//                        as a call's reply
//   stderr-env   writes the value of the variable named by the second
//                argument to standard error before answering normally
//   letters      lists as many tools as the second argument says, named
//                a, b, c, ... (at most 26)
// Every mode writes its pid as "pid <n>" to standard error first, so a test
// can tell which process answered.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

void send(const Json& message) { std::cout << message.dump() << "\n" << std::flush; }

Json toolsList() {
    return Json{{"tools",
                 Json::array({Json{{"name", "echo"},
                                   {"description", "Echoes its message"},
                                   {"inputSchema", {{"type", "object"}}}},
                              Json{{"name", "env"}, {"description", "Reads a variable"}}})}};
}

Json callResult(const Json& params) {
    const std::string tool = params.value("name", "");
    const Json arguments = params.value("arguments", Json::object());
    std::string text;
    if (tool == "echo") {
        text = "Echo: " + arguments.value("message", "");
    } else if (tool == "env") {
        const char* value = std::getenv(arguments.value("name", "").c_str());
        text = value ? value : "(unset)";
    } else {
        return Json{{"content", Json::array({{{"type", "text"}, {"text", "Unknown tool " + tool}}})}, {"isError", true}};
    }
    return Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})}};
}

Json letterTools(int count) {
    Json tools = Json::array();
    for (int i = 0; i < count && i < 26; ++i) {
        tools.push_back(Json{{"name", std::string(1, static_cast<char>('a' + i))}, {"description", "A letter"}});
    }
    return Json{{"tools", tools}};
}

Json reply(const Json& request, const std::string& mode, int letters) {
    Json id = request["id"];
    if (mode == "string-id") id = std::to_string(id.get<long long>());
    if (mode == "huge-id") id = 1e300;
    const std::string method = request.value("method", "");
    Json result = Json::object();
    if (method == "initialize") result = {{"protocolVersion", "2024-11-05"}, {"capabilities", Json::object()}};
    if (method == "tools/list") result = mode == "letters" ? letterTools(letters) : toolsList();
    if (method == "tools/call") result = callResult(request["params"]);
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "normal";
    std::cerr << "pid " << ::getpid() << std::endl;
    if (mode == "stderr-env" && argc > 2) {
        const char* value = std::getenv(argv[2]);
        std::cerr << "starting with " << argv[2] << "=" << (value ? value : "") << std::endl;
    }
    const int letters = mode == "letters" && argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "banner") std::cout << "fixture server ready" << std::endl;
    std::string line;
    int calls = 0;
    while (std::getline(std::cin, line)) {
        const Json request = Json::parse(line, nullptr, false);
        if (!request.is_object() || !request.contains("id")) continue;
        if (mode == "silent") continue;
        const std::string method = request.value("method", "");
        if (method == "tools/call" && mode == "exit-on-call") return 0;
        if (method == "tools/call" && mode == "exit-on-second-call" && ++calls == 2) return 0;
        if (method == "tools/call" && mode == "long-line") {
            std::cout << std::string(2'000'001, 'x') << std::flush;
            ::pause();
        }
        if (method == "tools/call" && mode == "silent-on-call") continue;
        if (method == "tools/call" && mode == "invalid-utf8-on-call") std::cout << "\xff\xfe\n";
        if (method == "tools/call") {
            // A notification in the same write as the reply.
            std::cout << Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", Json::object()}}.dump()
                      << "\n";
        }
        send(reply(request, mode, letters));
    }
    return 0;
}
