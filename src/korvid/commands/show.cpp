// `korvid show rules|arch|map|state|example`.

#include "korvid/commands/show.hpp"

#include "korvid/cmdsupport/map_text.hpp"
#include "korvid/cmdsupport/preconditions.hpp"
#include "korvid/cmdsupport/project_cache.hpp"
#include "korvid/cmdsupport/rules_text.hpp"
#include "korvid/cmdsupport/state_text.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/hook_scripts.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>

namespace korvid::show {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

// Prints cached project context through one shared path: each of four subcommands hands a constant
// View to run_view, which checks the project and the cache, reads the named file and formats it.
// The architecture view prints its text directly, while the others parse YAML and pass the
// document to their formatter. The example subcommand bypasses all this and writes a template
// straight to stdout.
constexpr std::string_view GROUP_HELP =
    "Show cached project context.\n"
    "\n"
    "\b\n"
    ".. deprecated:: Use ``korvid state show`` or ``korvid rules show`` instead.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    korvid show rules          # Display project rules\n"
    "    korvid show arch           # Display architecture overview\n"
    "    korvid show state          # Dump full cached state as JSON\n"
    "    korvid show map            # Display code map (.korvidmap)\n"
    "    korvid show example        # Print attestation template\n";

constexpr std::string_view STATE_HELP = "Display project state from the local cache.\n"
                                        "\n"
                                        ".. deprecated:: Use ``korvid state show`` instead.\n"
                                        "\n"
                                        "Shows a concise view from .korvidstate (declarative "
                                        "state).\n";

// Describes one view completely, so adding another takes a constant and a subcommand, with no
// change to run_view as long as the file is YAML or plain text.
struct View {
    std::string_view label;
    std::string_view file;
    std::string (*format)(const Json&); // nullptr: the architecture text itself
    std::string_view title;
    // Without a value run_view falls back to purple, as the rules view does.
    std::optional<std::string_view> color;
    // Passed to the error output unescaped, because it carries mark-up of its own.
    std::string_view missing;
};

// Gives the state formatter the one-argument shape that View::format requires; the other two
// arguments are fixed here, with the compact form chosen.
std::string format_state(const Json& state) {
    return state_text::format_declarative_state(state, std::nullopt, /*compact=*/true);
}

const View RULES{
    "Rules",         "korvidrules.yaml", &rules_text::format_declarative_rules,
    "Project Rules", std::nullopt,       "No rules cached. Run [bold]korvid sync[/bold]."};
const View ARCH{"Architecture", "architecture.txt",
                nullptr,        "Architecture Overview",
                "blue",         "No architecture cached. Run [bold]korvid sync[/bold]."};
const View MAP{"The code map", "korvidmap.yaml", &map_text::format_declarative_map,
               "Code Map",     "cyan",           "No map cached. Run [bold]korvid sync[/bold]."};
const View STATE{"State",
                 "korvidstate.yaml",
                 &format_state,
                 "Project State",
                 "green",
                 "No project state found. Run [bold]korvid state bootstrap --help[/bold] to get "
                 "started."};

std::string read_text(const stdfs::path& path) {
    // Bytes that are not valid UTF-8 are refused instead of being repaired, and share one error
    // message with a file that cannot be opened.
    auto text = fs::read_text(path, fs::InvalidUtf8::Refuse);
    if (!text)
        throw CommandError("Cannot read " + path.string() + ": not a readable UTF-8 file");
    // The string is a member of the local result, so it is not moved automatically on return; the
    // explicit move avoids a copy.
    return std::move(*text);
}

void run_view(const View& view) {
    const project_cache::ProjectCache cache = project_cache::load_project_cache();
    // Without a linked project there is nothing to show: said as `project show` says it, and
    // the view ends there, successfully, touching neither the cache nor its file.
    if (!preconditions::require_project(cache.config, view.label, false)) {
        output::warning(console::escape(preconditions::NoProjectError(view.label).what()));
        return;
    }
    project_cache::check_cache(cache);
    // Read where the sync writes it: a file a committed link holds is no cache.
    const stdfs::path path = warnings::cache_file(cache.cache_dir, view.file);
    // Absence is an error with exit code 1, unlike the unlinked project above, which ends
    // normally. A link at this path counts as absent.
    if (!fs::present(path, fs::Links::refuse)) {
        output::error(view.missing);
        throw Exit{1};
    }
    const std::string content = read_text(path);
    const std::string color(view.color.value_or("purple"));
    if (!view.format) {
        // Leading white space is ignored: "\n# Layout" is rendered as Markdown, while "Layout" is
        // shown as plain text. Mark-up is off in both cases, so brackets in the text are not taken
        // for style tags.
        const bool markdown = text::lstrip(content).starts_with("#");
        output::section_display(view.title, content, color, markdown, /*markup=*/false);
        return;
    }
    Json document;
    try {
        // Only the parsing sits in the try block. An exception from a formatter is thus not
        // misreported as invalid YAML.
        document = yaml::load(content);
    } catch (const std::exception&) {
        throw CommandError("Cannot read " + path.string() + ": not valid YAML");
    }
    // Mark-up is on here, unlike for the architecture text, so styling returned by the formatter
    // takes effect.
    output::section_display(view.title, view.format(document), color, /*is_markdown=*/false,
                            /*markup=*/true);
}

} // namespace

// Only declares the commands; the callbacks run later, during parsing. Exactly one subcommand must
// be given, so a bare `show` is a usage error.
void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("show", std::string(GROUP_HELP));
    group->require_subcommand(1, 1);
    group->add_subcommand("rules", "Display project rules from the local cache.")->callback([] {
        run_view(RULES);
    });
    group->add_subcommand("arch", "Display architecture overview from the local cache.")
        ->callback([] { run_view(ARCH); });
    group->add_subcommand("map", "Display code evidence map from the local cache.")->callback([] {
        run_view(MAP);
    });
    CLI::App* state = group->add_subcommand("state", std::string(STATE_HELP));
    auto verbose = std::make_shared<bool>(false);
    state->add_flag("-v,--verbose", *verbose, "Deprecated. Use korvid state show -v instead.")
        ->group("");
    // Held by the callback: parsing writes the flag after this function has returned.
    state->callback([verbose] {
        // The flushes keep the note in order when both streams reach one terminal. Writing it to
        // stderr keeps it out of piped state output.
        std::cout.flush();
        std::cerr << "Note: 'korvid show state' is deprecated. Use 'korvid state show' instead.\n";
        std::cerr.flush();
        run_view(STATE);
    });
    group->add_subcommand("example", "Print the example attestation template to stdout.")
        ->callback([] {
            // Plain, byte for byte: the template's YAML holds brackets that are no mark-up.
            std::cout << hook_scripts::example_attestation() << '\n';
            std::cout.flush();
        });
}

} // namespace korvid::show
