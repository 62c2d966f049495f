// The tool-call trace and the written-file classification.

#include "korvid/agents/session_trace/session_trace.hpp"

#include "korvid/agents/usage_count.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace korvid::session_trace {

// Turns single tool calls into a bounded per-tool tally and sorts written files by change and
// kind. classify_tool and classify_generic_tool choose a row and a child label for a call and pass
// them to add(), which is where the tally changes; finalize() then renders it as JSON without
// altering it. The literal row names "Agent" and "korvid" are matched again when activity steps
// are derived, so both places must change together.
void TraceAgg::add(std::string_view tool, std::string_view child_label,
                   std::optional<std::string_view> full_path) {
    auto row =
        std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.tool == tool; });
    if (row == rows_.end()) {
        // The limit stops new rows only: with 50 rows present, a 51st tool is dropped with its
        // count, while calls to the first 50 go on counting.
        if (rows_.size() >= MAX_TRACE_ENTRIES)
            return;
        rows_.push_back(Row{std::string(tool), 0, {}});
        // push_back may move the storage, so the iterator is taken afresh.
        row = rows_.end() - 1;
    }
    // Counted before the child limit applies, so a row's count can exceed the sum of its children:
    // 16 calls with 16 different labels give a count of 16 over 15 children.
    ++row->count;
    auto child = std::find_if(row->children.begin(), row->children.end(),
                              [&](const Child& c) { return c.label == child_label; });
    if (child != row->children.end()) {
        // The child keeps the path of its first call. Reading a/x.cpp and then b/x.cpp gives one
        // child "x.cpp" with count 2 and path a/x.cpp.
        ++child->count;
        return;
    }
    if (row->children.size() < MAX_CHILDREN_PER_TOOL) {
        row->children.push_back(
            Child{std::string(child_label), 1,
                  full_path ? std::optional<std::string>(*full_path) : std::nullopt});
    }
}

std::vector<Json> TraceAgg::finalize() const {
    std::vector<Json> out;
    for (const Row& row : rows_) {
        if (out.size() >= MAX_TRACE_ENTRIES)
            break;
        // Pointers are sorted instead of the children, so the stored first-seen order survives and
        // add() can still follow a finalize().
        std::vector<const Child*> order;
        for (const Child& child : row.children)
            order.push_back(&child);
        std::stable_sort(order.begin(), order.end(),
                         [](const Child* a, const Child* b) { return a->count > b->count; });
        Json children = Json::array();
        for (std::size_t i = 0; i < order.size() && i < MAX_CHILDREN_PER_TOOL; ++i) {
            Json entry = Json::object();
            entry["label"] = order[i]->label;
            entry["count"] = order[i]->count;
            if (order[i]->full_path && !order[i]->full_path->empty())
                entry["fullPath"] = *order[i]->full_path;
            children.push_back(std::move(entry));
        }
        Json out_row = Json::object();
        out_row["tool"] = row.tool;
        out_row["count"] = row.count;
        out_row["children"] = std::move(children);
        out.push_back(std::move(out_row));
    }
    return out;
}

namespace detail {

std::optional<std::string> first_str(const Json& tool_input, const std::vector<std::string>& keys) {
    if (!tool_input.is_object())
        return std::nullopt;
    for (const std::string& key : keys) {
        // Key order is priority, and an empty string does not end the search: keys file_path, path
        // on {"file_path": "", "path": "src/a"} give "src/a".
        const auto found = tool_input.find(key);
        if (found != tool_input.end() && found->is_string() &&
            !found->get_ref<const std::string&>().empty())
            return found->get<std::string>();
    }
    return std::nullopt;
}

} // namespace detail

std::string_view basename(std::string_view label) noexcept {
    const std::size_t slash = label.rfind('/');
    // "src/a.cpp" gives "a.cpp", but "src/" leaves an empty piece and so comes back whole. The
    // result is a view into the argument, which must outlive it.
    const std::string_view last = slash == std::string_view::npos ? label : label.substr(slash + 1);
    return last.empty() ? label : last;
}

namespace {

void classify_shell(std::string_view name, const Json& tool_input, TraceAgg& agg,
                    const ToolVocabulary& vocab) {
    const std::string raw = detail::first_str(tool_input, vocab.command_keys).value_or("");
    const std::string command =
        vocab.strip_cd ? strip_leading_cd(raw) : std::string(text::strip(raw));
    // The trailing space is part of the test, so "korvid check x" is recorded on the "korvid" row
    // as "check", while a bare "korvid" stays on the shell tool's row. A command behind "cd app
    // &&" gets here only when strip_cd has removed that prefix.
    if (text::starts_with(command, "korvid ")) {
        const std::vector<std::string_view> words =
            text::split_whitespace(std::string_view(command).substr(7));
        agg.add("korvid", words.empty() ? std::string_view("korvid") : words[0]);
        return;
    }
    agg.add(name, command.empty() ? std::string(name) : usage_count::bash_first_tokens(command));
}

} // namespace

// Roles are tried from top to bottom and the first match returns, so a name listed in two sets
// takes the earlier role.
void classify_tool(std::string_view name, const Json& tool_input, TraceAgg& agg,
                   const ToolVocabulary& vocab) {
    using detail::first_str;
    if (contains(vocab.read_tools, name)) {
        if (const auto path = first_str(tool_input, vocab.read_path_keys)) {
            agg.add(name, basename(*path), *path);
            return;
        }
        // Reached only when no path key has a value: a Grep with both "path" and "pattern" is
        // labelled by its path, not by its pattern.
        const auto label = first_str(tool_input, vocab.read_label_keys);
        agg.add(name, label ? std::string_view(*label) : name);
        return;
    }
    if (contains(vocab.write_tools, name) || contains(vocab.delete_tools, name)) {
        if (const auto path = first_str(tool_input, vocab.write_path_keys)) {
            agg.add(name, basename(*path), *path);
            return;
        }
        agg.add(name, name);
        return;
    }
    if (contains(vocab.agent_tools, name)) {
        const auto label = first_str(tool_input, vocab.agent_label_keys);
        // The row name is fixed, so all names in agent_tools share one row.
        agg.add("Agent", label ? std::string_view(*label) : name);
        return;
    }
    if (contains(vocab.web_tools, name)) {
        const auto label = first_str(tool_input, vocab.web_label_keys);
        agg.add(name, label ? std::string_view(*label) : name);
        return;
    }
    if (const auto tool = usage_count::korvid_mcp_tool(name)) {
        agg.add("korvid", *tool);
        return;
    }
    if (contains(vocab.shell_tools, name)) {
        classify_shell(name, tool_input, agg, vocab);
        return;
    }
    // Unknown tools share one row with their names as children, so they cannot use up the row
    // limit.
    agg.add("Other", name);
}

// Unlike classify_tool, this gives an unknown name its own row instead of a place under "Other",
// and "Task" is not folded into "Agent".
void classify_generic_tool(std::string_view name, TraceAgg& agg) {
    if (const auto tool = usage_count::korvid_mcp_tool(name)) {
        agg.add("korvid", *tool);
        return;
    }
    agg.add(name, name);
}

std::string_view classify_write(std::string_view name, std::string_view fp,
                                const ToolVocabulary& vocab) {
    if (contains(vocab.delete_tools, name))
        return "deleted";
    if (name != "Write")
        return "modified";
    // The disk is probed at the time of this call, so the answer for the same write can change
    // later. Other write tools skip the probe and stay "modified" even if the file is gone.
    return fs::present(std::filesystem::path(fp)) ? "added" : "deleted";
}

std::optional<std::string_view> classify_written_file_kind(std::string_view path) {
    static const regex::Regex test_file(R"((\.test\.[jt]sx?$|\.spec\.[jt]sx?$|(^|/)__tests__/))");
    static const regex::Regex migration_file(R"((^|/)migrations/)");
    // Tests are checked first, so "migrations/a.test.ts" is a "test". "db/migrations/1.sql" is a
    // migration, but "old_migrations/1.sql" is not, since the directory name must match in full.
    if (test_file.search(path))
        return "test";
    if (migration_file.search(path))
        return "migration";
    return std::nullopt;
}

} // namespace korvid::session_trace
