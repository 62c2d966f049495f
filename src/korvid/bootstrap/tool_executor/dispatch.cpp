// The dispatcher: a tool call by name and argument object, answered with one text whatever
// happens, so that one failing call never ends the session.

#include "korvid/bootstrap/tool_executor/tool_executor.hpp"

#include <array>
#include <optional>

namespace korvid::tool_executor {

namespace {

struct Param {
    const char* key;
    std::optional<Json> fallback; // absent: the key is required
};

using Call = std::string (*)(const BootstrapToolExecutor&, const std::vector<Json>&);

struct Tool {
    std::string_view name;
    std::vector<Param> params; // in the order the method takes them
    Call call;
};

const std::vector<Tool>& tools() {
    using E = BootstrapToolExecutor;
    static const std::vector<Tool> table = {
        {"read_file",
         {{"file_path", {}}},
         [](const E& e, const std::vector<Json>& a) { return e.read_file(a[0]); }},
        {"read_file_chunked",
         {{"file_path", {}}, {"start_line", Json(1)}, {"max_lines", Json(100)}},
         [](const E& e, const std::vector<Json>& a) {
             return e.read_file_chunked(a[0], a[1], a[2]);
         }},
        {"list_directory",
         {{"directory_path", Json(".")}},
         [](const E& e, const std::vector<Json>& a) { return e.list_directory(a[0]); }},
        {"grep_search",
         {{"pattern", {}}, {"file_pattern", Json("*")}, {"max_results", Json(100)}},
         [](const E& e, const std::vector<Json>& a) { return e.grep_search(a[0], a[1], a[2]); }},
        {"search_files",
         {{"pattern", {}}, {"max_results", Json(50)}},
         [](const E& e, const std::vector<Json>& a) { return e.search_files(a[0], a[1]); }},
        {"write_state",
         {{"content", {}}},
         [](const E& e, const std::vector<Json>& a) { return e.write_state(a[0]); }},
        {"write_map",
         {{"content", {}}},
         [](const E& e, const std::vector<Json>& a) { return e.write_map(a[0]); }},
        {"write_rules",
         {{"content", {}}},
         [](const E& e, const std::vector<Json>& a) { return e.write_rules(a[0]); }},
    };
    return table;
}

} // namespace

std::string BootstrapToolExecutor::execute_tool(std::string_view name, const Json& args) const {
    const Tool* tool = nullptr;
    for (const Tool& candidate : tools())
        if (candidate.name == name)
            tool = &candidate;
    if (!tool)
        return "Unknown tool: " + std::string(name);
    const std::string failed = "Tool '" + std::string(name) + "' failed: ";
    if (!args.is_object())
        return failed + "args must be an object, not " + json::dump_compact(args);
    // Required keys are looked up before optional ones; a present key passes its value on
    // unchanged, null included.
    for (const Param& param : tool->params)
        if (!param.fallback && !args.contains(param.key))
            return "Missing required argument '" + std::string(param.key) + "' for tool '" +
                   std::string(name) + "'";
    std::vector<Json> values;
    for (const Param& param : tool->params) {
        auto found = args.find(param.key);
        values.push_back(found != args.end() ? *found : *param.fallback);
    }
    try {
        return tool->call(*this, values);
    } catch (const std::exception& e) {
        return failed + e.what();
    }
}

} // namespace korvid::tool_executor
