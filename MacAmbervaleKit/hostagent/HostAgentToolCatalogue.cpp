#include "MacAmbervaleKit/hostagent/HostAgentToolCatalogue.hpp"

#include <exception>

namespace velto::HostAgentToolCatalogue {
namespace {

Json function(const std::string& name, const std::string& description, Json parameters) {
    return {{"type", "function"},
            {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

Json string() { return {{"type", "string"}}; }

// The first four tools spell their parameters out in full.
Json writtenOutTools() {
    Json tools = Json::array();
    tools.push_back(function(
        "list_dir", "List files in a directory under the workspace.",
        {{"type", "object"},
         {"properties", {{"path", {{"type", "string"}, {"description", "Relative or absolute under workspace"}}}}},
         {"required", {"path"}}}));
    tools.push_back(function("read_file", "Read a UTF-8 text file from the workspace.",
                             {{"type", "object"},
                              {"properties", {{"path", string()}, {"max_bytes", {{"type", "integer"}}}}},
                              {"required", {"path"}}}));
    tools.push_back(function("write_file", "Write a UTF-8 text file in the workspace (creates parents).",
                             {{"type", "object"},
                              {"properties", {{"path", string()}, {"content", string()}}},
                              {"required", {"path", "content"}}}));
    tools.push_back(function("run_terminal", "Run a shell command in the workspace directory (bash -lc).",
                             {{"type", "object"}, {"properties", {{"command", string()}}}, {"required", {"command"}}}));
    return tools;
}

}  // namespace

Json toolSchema(const std::string& name, const std::string& description,
                const std::vector<std::pair<std::string, std::string>>& properties,
                const std::vector<std::string>& required) {
    Json schema = {{"type", "object"}, {"properties", Json::object()}};
    for (const auto& [parameter, type] : properties) schema["properties"][parameter] = {{"type", type}};
    if (!required.empty()) schema["required"] = required;
    return function(name, description, std::move(schema));
}

Json toolSchemas() {
    Json tools = writtenOutTools();
    using Properties = std::vector<std::pair<std::string, std::string>>;
    const auto add = [&tools](const char* name, const char* description, const Properties& properties,
                              const std::vector<std::string>& required) {
        tools.push_back(toolSchema(name, description, properties, required));
    };
    add("create_dir", "Create a directory (mkdir -p).", {{"path", "string"}}, {"path"});
    add("move_path", "Move or rename a file or folder.", {{"from", "string"}, {"to", "string"}}, {"from", "to"});
    add("delete_path", "Delete a file; folders need recursive=true. Not the workspace root.",
        {{"path", "string"}, {"recursive", "boolean"}}, {"path"});
    add("search_code", "Search workspace with rg or grep.",
        {{"query", "string"}, {"path", "string"}, {"glob", "string"}}, {"query"});
    add("git_status", "git status --porcelain -b", {{"path", "string"}}, {});
    add("git_init", "git init at path or workspace.", {{"path", "string"}}, {});
    add("git_clone", "Clone url into dest under Projects.", {{"url", "string"}, {"dest", "string"}}, {"url", "dest"});
    add("git_commit", "git add and commit.", {{"message", "string"}, {"path", "string"}}, {"message"});
    add("git_push", "git push origin HEAD (GitHub token via env).", {{"remote", "string"}, {"branch", "string"}}, {});
    add("git_checkout", "Checkout or create branch.", {{"branch", "string"}, {"create", "boolean"}}, {"branch"});
    add("github_whoami", "GitHub login for the iPad-supplied token.", {}, {});
    add("github_list_repos", "List GitHub repos.", {{"org", "string"}}, {});
    add("github_create_repo", "Create a GitHub repo (default private).",
        {{"name", "string"}, {"private", "boolean"}, {"description", "string"}, {"org", "string"},
         {"auto_init", "boolean"}},
        {"name"});
    add("github_create_issue", "Open a GitHub issue (owner/name).",
        {{"repo", "string"}, {"title", "string"}, {"body", "string"}}, {"repo", "title"});
    add("github_create_pr", "Open a GitHub PR.",
        {{"repo", "string"}, {"title", "string"}, {"head", "string"}, {"base", "string"}, {"body", "string"}},
        {"repo", "title", "head"});
    add("github_create_gist", "Create a gist.",
        {{"filename", "string"}, {"content", "string"}, {"description", "string"}, {"public", "boolean"}},
        {"content"});
    add("fetch_url", "HTTPS GET (docs/raw), size-capped.", {{"url", "string"}}, {"url"});
    return tools;
}

Json mcpToolDefinition(const AmbervaleMCPTool& tool) {
    Json schema;
    try {
        schema = parseJSON(tool.inputSchemaJSON);
    } catch (const std::exception&) {
        schema = nullptr;
    }
    if (!schema.is_object() && !schema.is_array()) schema = {{"type", "object"}, {"properties", Json::object()}};
    return function(tool.namespacedName, tool.summary, std::move(schema));
}

}  // namespace velto::HostAgentToolCatalogue
