// `state diff`: the committed state at two refs, checked and compared, printed as YAML or
// JSON. Dates stay dates from the reading to the YAML; in JSON a date is its text.

#include "korvid/commands/state/state.hpp"
#include "korvid/display/output.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "korvid/utils/state_compare.hpp"

#include <iostream>

namespace korvid::state {

namespace {

// The committed state at a ref: `.korvidstate`, else the older layout's path when that is
// missing or empty. Absent (or empty) when neither holds a document.
std::optional<std::string> committed_state(const std::string& ref) {
    auto text = detail::git_show(ref, ".korvidstate");
    if (!text || text->empty())
        text = detail::git_show(ref, ".korvid/cache/state.yaml");
    return text;
}

Json parse_state(const std::string& text) {
    yaml::LoadOptions options;
    options.timestamp = [](std::string_view stamp, yaml::TimestampKind kind) {
        return yaml::timestamp_value(stamp, kind);
    };
    return yaml::load(text, options);
}

[[noreturn]] void fail(const std::string& message) {
    output::error(console::escape(message));
    throw Exit{1};
}

} // namespace

void diff_cmd(const DiffOptions& options) {
    const auto old_text = committed_state(options.from_ref);
    const auto new_text = committed_state(options.to_ref);
    if (!old_text || old_text->empty())
        fail("No .korvidstate found at ref '" + options.from_ref + "'");
    if (!new_text || new_text->empty())
        fail("No .korvidstate found at ref '" + options.to_ref + "'");
    const Json old_state = parse_state(*old_text);
    const Json new_state = parse_state(*new_text);
    for (const auto& [state, ref] :
         {std::pair{&old_state, &options.from_ref}, std::pair{&new_state, &options.to_ref}})
        if (!state->is_object())
            fail("Invalid state at ref '" + *ref + "': expected YAML mapping, got " +
                 yaml::type_word(*state));
    const Json delta = state_compare::compute_delta(old_state, new_state);
    if (delta.empty()) {
        output::info("No differences found.");
        return;
    }
    std::string text;
    if (options.fmt == "json") {
        json::DumpOptions dump;
        dump.indent = 2;
        dump.allow_nan = false; // a committed `.inf` or `.nan` still gives JSON
        text = json::dumps(yaml::timestamps_as_text(delta), dump);
    } else {
        yaml::DumpOptions dump;
        dump.sort_keys = true;
        dump.escape_unicode = true;
        dump.timestamps_plain = true;
        text = yaml::dump(delta, dump);
    }
    std::cout << text << '\n' << std::flush;
}

} // namespace korvid::state
