// The `state` group: one table of its six commands, their options and help texts, and the
// registration that builds the commands from it.

#include "korvid/commands/state/state.hpp"

#include <CLI/CLI.hpp>
#include <map>
#include <memory>

namespace korvid::state {

const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.postureview");
}

namespace {

// "    <command>" padded so that the comment starts at column 53.
std::string example(std::string_view command, std::string_view comment) {
    std::string line = "    " + std::string(command);
    // `size() + 1` keeps at least one space before the `#` when a command is too long for the
    // column. "korvid state show" takes 21 characters with its indent and is filled up to 52.
    line.resize(std::max<std::size_t>(line.size() + 1, 52), ' ');
    return line + "# " + std::string(comment) + "\n";
}

std::string group_help() {
    return "Navigate project state.\n\n\b\nExamples:\n" +
           example("korvid state show", "List top-level keys") +
           example("korvid state show -c architecture", "Architecture summary") +
           example("korvid state show -c architecture -v", "Full details + evidence") +
           example("korvid state show -e architecture.api-server", "Drill into a single entry") +
           example("korvid state show --system", "Cross-project system context") +
           example("korvid state impact", "Impact of uncommitted changes") +
           example("korvid state impact --file plan.md", "Impact of a plan file") +
           example("korvid state impact --live", "Live file watcher") +
           example("korvid state lookup -f <path>", "File → elements (for hooks)") +
           example("korvid state context -f <path>", "File → elements + facts + rules");
}

// `Text`, `ExistingPath` and `Choice` are all stored as strings and differ only in the check made
// while parsing.
enum class Kind { Text, Flag, Integer, ExistingPath, Choice };

// The table fills this struct by position, so a member inserted in the middle would shift the
// values of existing rows. The defaults at the end let most rows stop after the help text.
struct OptionSpec {
    std::string names; // CLI11 form: "-c,--category"
    // The key under which the value is stored in `Values`. `dispatch()` asks for it by the same
    // spelling, so the two must change together.
    std::string param;
    Kind kind;
    std::string help;
    // For an `Integer` option this must hold a number, because it is converted while the command
    // is being registered.
    std::string fallback{};             // the default of a value option
    std::vector<std::string> choices{}; // Choice
    bool required = false;
    bool hidden = false;
};

struct CommandSpec {
    std::string name;
    std::string help;
    std::vector<OptionSpec> options;
};

// Every command of the group, in the order of the group's listing.
std::vector<CommandSpec> command_table() {
    // A new command needs a row here and a branch in `dispatch()`; with the row alone it would
    // parse and then do nothing. Where a row sets `required` or `hidden`, the empty braces before
    // them keep the positions of the unused members.
    return {
        {"show",
         "Display project state from the local cache.\n\n\b\n"
         "With no flags, lists top-level keys and entry counts.\n"
         "Use -c to show a category summary (slugs, types, descriptions).\n"
         "Use -e for dot-notation navigation (e.g. -e architecture lists keys,\n"
         "-e architecture.api-server drills into a single entry).\n"
         "Add -v to show full details including facts, relationships, and file evidence.\n"
         "Use --system to show cross-project system context.\n",
         {{"-c,--category", "category", Kind::Text,
           "Show a specific top-level category (e.g. architecture, tech_stack)"},
          {"-e,--entry", "entry", Kind::Text,
           "Dot-notation path into the state tree (e.g. architecture.api-server)"},
          {"-v,--verbose", "verbose", Kind::Flag,
           "Show full details (facts, relationships, evidence)"},
          {"-s,--system", "system", Kind::Flag, "Show cross-project system context"},
          {"--json", "as_json", Kind::Flag,
           "Emit the versioned state-category contract for -c (for tooling)."}}},
        {"lookup",
         "Look up which architecture elements a file belongs to.\n\n\b\n"
         "Brief format (default) outputs one dot-path per line — ideal for\n"
         "PostToolUse hooks that need machine-readable output.\n"
         "Full format shows element names, methods, and roles.\n\n\b\n"
         "Hook example (Claude Code PostToolUse for Write/Edit):\n"
         "  korvid state lookup -f \"$FILE_PATH\"\n",
         {{"-f,--file", "filepath", Kind::Text, "File path to look up.", {}, {}, true},
          {"--format", "fmt", Kind::Choice, "Output format.", "brief", {"brief", "full"}}}},
        {"context",
         "Show full architecture context for a file.\n\n\b\n"
         "Displays elements, applicable rules, and facts from the architecture\n"
         "state. Designed for PreToolUse hooks that want to provide context\n"
         "before an agent edits a file.\n\n\b\n"
         "Hook example (Claude Code PreToolUse for Write/Edit):\n"
         "  korvid state context -f \"$FILE_PATH\"\n",
         {{"-f,--file", "filepath", Kind::Text, "File path to look up.", {}, {}, true}}},
        {"impact",
         "Show how changes affect project architecture.\n\n\b\n"
         "Modes:\n"
         "  korvid state impact                  Uncommitted changes (default)\n"
         "  korvid state impact --staged         Staged changes only\n"
         "  korvid state impact --file plan.md   Analyze a specific plan file\n"
         "  korvid state impact --plan           Analyze latest ~/.claude/plans/ file\n"
         "  korvid state impact --live           Live file watcher\n"
         "  korvid state impact --live --diff    Live watcher, seeded with uncommitted\n"
         "  korvid state impact --live -v        Live watcher with element facts\n\n\b\n"
         "Maps changed files to architecture elements and rules using the\n"
         "korvidmap cache. Requires 'korvid sync' to have been run.\n",
         {{"-f,--file", "plan_file", Kind::ExistingPath,
           "Analyze a plan/spec file instead of uncommitted changes."},
          {"--plan", "plan", Kind::Flag, "Analyze the latest plan from ~/.claude/plans/."},
          {"--staged", "staged", Kind::Flag,
           "Analyze only staged changes (git diff --staged) instead of the full working tree."},
          {"--live", "live", Kind::Flag, "Live file watcher mode (updates as files change)."},
          {"--diff", "seed_diff", Kind::Flag, "Pre-load uncommitted changes (use with --live)."},
          {"--brief", "brief", Kind::Flag, "Hide element facts (show only element names)."},
          {"-v,--verbose", "verbose", Kind::Flag,
           "Show relevant facts per element (also works with --live)."},
          {"--debounce",
           "debounce",
           Kind::Integer,
           "Debounce interval in milliseconds for --live mode.",
           "500",
           {},
           false,
           true},
          {"--json", "as_json", Kind::Flag,
           "Emit the versioned working-tree impact contract (for tooling)."}}},
        {"diff",
         "Show diff between two .korvidstate versions.\n\n\b\n"
         "Examples:\n"
         "  korvid state diff                          # HEAD~1 vs HEAD\n"
         "  korvid state diff --from main --to HEAD    # branch comparison\n"
         "  korvid state diff --format json            # JSON output\n",
         {{"--from", "from_ref", Kind::Text, "Git ref for the old state (default: HEAD~1)",
           "HEAD~1"},
          {"--to", "to_ref", Kind::Text, "Git ref for the new state (default: HEAD)", "HEAD"},
          {"--format", "fmt", Kind::Choice, "Output format", "yaml", {"yaml", "json"}}}},
        {"bootstrap",
         "Generate project state by analyzing the local codebase.\n\n\b\n"
         "An agent explores your codebase via tool calls proxied over WebSocket.\n"
         "No local LLM key needed — you see every file accessed in real time.\n\n\b\n"
         "Alternatively, connect the project's GitHub repository on the hosted\n"
         "service to generate state automatically on every PR merge.\n\n\b\n"
         "Examples:\n"
         "  korvid state bootstrap              # First-time state generation\n"
         "  korvid state bootstrap --refresh    # Re-analyze to update existing state\n",
         {{"--refresh", "refresh", Kind::Flag,
           "Re-run bootstrap on existing state to update/enrich."}}},
    };
}

// What one command received: its values by parameter name, absent values left out.
struct Values {
    // CLI11 writes parsed values straight into these maps through references. `std::map` keeps its
    // elements in place when others are added, so the references bound for earlier options stay
    // valid.
    std::map<std::string, std::string> text;
    std::map<std::string, bool> flags;
    std::map<std::string, long> numbers;

    // A text value, absent when it was not given (and has no default) or is empty.
    [[nodiscard]] std::optional<std::string> value(const std::string& param) const {
        const auto found = text.find(param);
        // An empty string counts as absent, which also covers an option with no default that was
        // not given, since its entry is created empty.
        if (found == text.end() || found->second.empty())
            return std::nullopt;
        return found->second;
    }
    // Each `Flag` option creates its entry on registration, so a flag that was not given reads as
    // false. A name the command never registered makes `at()` throw instead of passing for false.
    [[nodiscard]] bool flag(const std::string& param) const { return flags.at(param); }
};

// Turns one table row into a CLI11 option bound to an entry in `values`. The entry is written
// later, during parsing, so `values` must outlive the registration and stay at the same address.
void add_option(CLI::App& command, Values& values, const OptionSpec& spec) {
    CLI::Option* option = nullptr;
    switch (spec.kind) {
    case Kind::Flag:
        // Indexing creates the entry as false, which is what remains if the flag is not given.
        option = command.add_flag(spec.names, values.flags[spec.param], spec.help);
        break;
    case Kind::Integer:
        // The default is stored before the option is bound and stays unless the user gives a
        // value: "500" becomes 500. `std::stol` throws on an empty or non-numeric default.
        values.numbers[spec.param] = std::stol(spec.fallback);
        option = command.add_option(spec.names, values.numbers[spec.param], spec.help);
        break;
    case Kind::Text:
    case Kind::ExistingPath:
    case Kind::Choice:
        values.text[spec.param] = spec.fallback;
        option = command.add_option(spec.names, values.text[spec.param], spec.help);
        // Accepts a file or a directory that exists. Anything else is refused while parsing,
        // before the command runs.
        if (spec.kind == Kind::ExistingPath)
            option->check(CLI::ExistingPath);
        // A value outside the list is a parse error, so `--format xml` does not reach the command.
        if (spec.kind == Kind::Choice)
            option->check(CLI::IsMember(spec.choices));
        // This sets the default that the help shows; the value itself was stored above.
        if (!spec.fallback.empty())
            option->default_str(spec.fallback);
        break;
    }
    if (spec.required)
        option->required();
    // In CLI11 an empty group name leaves an option out of the help while it still parses.
    // `--debounce` is registered this way.
    if (spec.hidden)
        option->group("");
}

// Hands the parsed values to the command's function. The option structs are filled by position,
// and many neighbouring members are flags, so two swapped arguments would compile and silently
// change the behaviour. Keep the order in step with the structs.
void dispatch(const std::string& name, const Values& v) {
    if (name == "show") {
        show({v.value("category"), v.value("entry"), v.flag("verbose"), v.flag("system"),
              v.flag("as_json")});
    } else if (name == "lookup") {
        // `required` makes sure that the option was given, not that it has content: `-f ""`
        // arrives here as absent and is passed on as an empty string.
        lookup(v.value("filepath").value_or(""), v.value("fmt").value_or("brief"));
    } else if (name == "context") {
        context(v.value("filepath").value_or(""));
    } else if (name == "impact") {
        impact({v.value("plan_file"), v.flag("plan"), v.flag("staged"), v.flag("live"),
                v.flag("seed_diff"), v.flag("brief"), v.flag("verbose"), v.numbers.at("debounce"),
                v.flag("as_json")});
    } else if (name == "diff") {
        // Reads the text directly instead of through `value()`, so an explicitly empty ref is
        // passed on as empty. When the options are not given, the entries hold the defaults
        // `HEAD~1`, `HEAD` and `yaml`.
        diff_cmd({v.text.at("from_ref"), v.text.at("to_ref"), v.text.at("fmt")});
    } else if (name == "bootstrap") {
        bootstrap_cmd(v.flag("refresh"));
    }
}

} // namespace

void register_commands(CLI::App& root) {
    CLI::App* state = root.add_subcommand("state", group_help());
    // Exactly one command must follow `state`; without one, parsing ends in an error.
    state->require_subcommand(1);
    for (const auto& spec : command_table()) {
        CLI::App* command = state->add_subcommand(spec.name, spec.help);
        // Each command has its own values, so equal names such as `filepath` or `fmt` do not
        // collide. They live on the heap because the options refer to them long after this loop
        // has ended.
        auto values = std::make_shared<Values>();
        for (const auto& option : spec.options)
            add_option(*command, *values, option);
        // The callback runs once the command line is parsed. It holds a share of the values, which
        // keeps the targets of the options alive, and its own copy of the name, since the table is
        // destroyed after the loop.
        command->callback([name = spec.name, values] { dispatch(name, *values); });
    }
}

} // namespace korvid::state
