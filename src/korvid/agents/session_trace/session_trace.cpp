// The session facts record, the tool vocabularies and the Claude context-window table.

#include "korvid/agents/session_trace/session_trace.hpp"

#include "korvid/support/regex.hpp"

#include <algorithm>
#include <utility>

namespace korvid::session_trace {

// Holds the shared data behind session facts: the record's JSON form, the default tool vocabulary
// and the lookup of context windows by model id. to_dict() uses small helpers so that absent
// values become null and the set of keys stays the same for every session.
SessionFacts SessionFacts::empty(std::optional<std::string> session_id) {
    SessionFacts facts;
    facts.session_id = std::move(session_id);
    return facts;
}

namespace {

Json list_of(const std::vector<Json>& rows) {
    Json out = Json::array();
    for (const Json& row : rows)
        out.push_back(row);
    return out;
}

// Keeps the key in the output with a null value, so a reader can tell "not known" from an empty
// object or list.
Json or_null(const std::optional<Json>& value) {
    return value ? *value : Json(nullptr);
}

} // namespace

Json SessionFacts::to_dict() const {
    Json out = Json::object();
    out["version"] = version;
    out["session_id"] = session_id ? Json(*session_id) : Json(nullptr);
    out["context_window"] = context_window;
    out["trace"] = list_of(trace);
    out["trace_supported"] = trace_supported;
    out["written_files"] = list_of(written_files);
    out["writes_in_trace"] = writes_in_trace;
    out["first_stable_tokens"] = first_stable_tokens ? Json(*first_stable_tokens) : Json(nullptr);
    out["steps"] = list_of(steps);
    out["tokens"] = or_null(tokens);
    out["korvid_usage"] = or_null(korvid_usage);
    // The key here is not the field's name, so renaming one does not rename the other.
    out["prefixmix"] = or_null(context_prefix);
    out["context_sources"] = or_null(context_sources);
    return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) noexcept {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Agent::ClaudeCode's tool names, which the classifier's defaults are.
const ToolVocabulary& CLAUDE_VOCAB() {
    // A function-local static is built once, even with several threads, and lives until exit, so
    // the returned reference can serve as a default argument.
    static const ToolVocabulary vocab{.name = "claude"};
    return vocab;
}

std::optional<std::int64_t> claude_window_for(std::optional<std::string_view> model) {
    if (!model || model->empty())
        return std::nullopt;
    // Each family and version must be followed by "-" or the end of the id, so that
    // "claude-sonnet-4-60" is not taken for "claude-sonnet-4-6".
    static const std::pair<regex::Regex, std::int64_t> windows[] = {
        {regex::Regex(R"(^claude-(?:fable|mythos|opus|sonnet)-5(?:-|\z))"), 1000000},
        {regex::Regex(R"(^claude-sonnet-4-6(-|\z))"), 1000000},
        {regex::Regex(R"(^claude-opus-4-[6-9](-|\z))"), 1000000},
        {regex::Regex(R"(^claude-haiku-4-5(-|\z))"), 200000},
    };
    // "claude-opus-4-7" and "claude-opus-4-7-x" both give 1000000, while "claude-opus-4-5" matches
    // no row and gives no value.
    for (const auto& [pattern, window] : windows) {
        if (pattern.match(*model))
            return window;
    }
    return std::nullopt;
}

} // namespace korvid::session_trace
