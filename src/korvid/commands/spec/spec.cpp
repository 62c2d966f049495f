// The `spec` group, its registration, and `spec new`.

#include "korvid/commands/spec/spec.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/services/spec_templates.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <system_error>
#include <vector>

namespace korvid::spec {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.blueprintbook");
}

using json::Json;

constexpr std::string_view GROUP_HELP =
    "Manage behavioral specs.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    korvid spec new add-payments       # Scaffold a change "
    "spec\n"
    "    korvid spec show                   # Index of domain "
    "specs from platform\n"
    "    korvid spec show auth              # One domain spec "
    "in full\n";

constexpr std::string_view NEW_HELP =
    "Scaffold a new change spec for a feature.\n"
    "\n"
    "Creates .korvid/changes/<feature_slug>/ with proposal.md, design.md,\n"
    "tasks.md, and a deltas/ directory for delta specs.\n";

constexpr std::string_view SHOW_HELP = "Show domain specs — an index, or one DOMAIN in full.";

constexpr std::string_view LIST_HELP =
    "Deprecated alias for `korvid spec show`.\n"
    "\n"
    "Kept (hidden) because the desktop cockpit ships a pinned CLI and still calls\n"
    "`spec list --json`; it delegates rather than duplicating, so the two spellings\n"
    "cannot drift.\n";

// A description of exactly 80 stays whole; one of 81 is cut to its first 80 and then gets "...",
// so the text shown can run three past this limit.
constexpr std::size_t DESCRIPTION_LIMIT = 80;

// Every file of the scaffold goes through here. The create is exclusive, so a path that already
// exists is never overwritten, and value() turns a failed create into an exception that stops the
// scaffold at that file.
void write_new_file(const stdfs::path& path, std::string_view content) {
    // A change spec is shared through git: readable by everyone, like any source file.
    fs::create_exclusive(path, content, 0644).value();
}

// The report printed once every file is written.
void print_report(std::string_view rel_path, std::string_view slug, bool with_context) {
    auto& out = output::console();
    output::success("Created change spec: " + console::escape(rel_path));
    out.println("  [dim]proposal.md — what and why[/dim]");
    out.println("  [dim]design.md — architectural approach[/dim]");
    out.println("  [dim]tasks.md — implementation checklist[/dim]");
    out.println("  [dim]deltas/<primitive-type>.md — declared intent per primitive type[/dim]");
    // Escaped once and used in both lines below, because the console reads square brackets as
    // styling.
    const std::string name = console::escape(slug);
    out.println("  [dim]deltas/" + name + ".md — capabilities for this domain[/dim]");
    out.println();
    out.println("  [dim]Tip: delete deltas/<file>.md for primitive types this change doesn't "
                "touch. Rename " +
                name + ".md or add more <domain>.md files for capability domains beyond '" + name +
                "'.[/dim]");
    if (with_context) {
        out.println();
        output::info("Architectural context injected into design.md from cached state");
    }
}

} // namespace

namespace detail {

// Builds a heading and one bullet per mapping under `architecture`: key "api" with type "service"
// and description "Public API" gives "- **api** (service): Public API". Whatever makes the state
// unusable ends in the same empty string, which new_change_spec reads as the sign to take the
// design template without context.
std::string get_affected_elements(const stdfs::path& repo_root) {
    // Read where the sync writes it: a file a committed link holds is no cache.
    const auto placed = warnings::placed(
        confine::file_to_read(repo_root, paths::resolve(repo_root, "korvidstate.yaml")));
    if (!placed || !fs::present(*placed))
        return {};
    const stdfs::path& state = *placed;
    try {
        // A failed read throws here and ends in the catch below, like a YAML error.
        const std::string text = fs::read_file(state).value();
        if (!text::is_valid_utf8(text))
            return {};
        const Json doc = yaml::load(text);
        if (!doc.is_object() || doc.empty())
            return {};
        const auto found = doc.find("architecture");
        // A null or empty `architecture` counts as absent. The object test has to come before
        // items(), since a list or a plain value has no named elements to show.
        if (found == doc.end() || json::is_falsy(*found) || !found->is_object())
            return {};
        // The heading ends in its own newline and the join adds another, which leaves a blank line
        // between the heading and the first bullet.
        std::vector<std::string> lines{"The following architecture elements may be affected:\n"};
        for (const auto& [key, element] : found->items()) {
            // An element that is not a mapping is passed over and the others still count, unlike a
            // description of the wrong type, which drops the whole text.
            if (!element.is_object())
                continue;
            const auto type = element.find("type");
            const auto described = element.find("description");
            std::string description;
            // A missing description is accepted and leaves the bullet with nothing after its
            // colon; a missing type is shown as "unknown".
            if (described != element.end()) {
                // Anything but text here is a state the cache should not hold: no context.
                if (!described->is_string())
                    return {};
                description = described->get<std::string>();
            }
            if (text::length(description) > DESCRIPTION_LIMIT)
                description = std::string(text::prefix(description, DESCRIPTION_LIMIT)) + "...";
            lines.push_back(
                "- **" + key + "** (" +
                (type == element.end() ? std::string("unknown") : json::text_form(*type)) +
                "): " + description);
        }
        // Only the heading is there, so no element was usable; returning it would put an empty
        // list into design.md.
        if (lines.size() == 1)
            return {};
        return text::join(lines, "\n");
    } catch (const std::exception&) {
        // The context is an extra: a broken cache is logged and `spec new` goes on without it.
        fail_soft::fell_back(logger(), "get_affected_elements fell back");
        return {};
    }
}

} // namespace detail

// The checks come first and the writes last: slug, existing target, confinement and the cached
// context are all settled before the first folder is made, so a refusal leaves the repository as
// it was.
void new_change_spec(std::string_view slug) {
    // The slug becomes a folder name, a file name and template text further down, so it is checked
    // before a path is built from it.
    if (!attest_fields::is_change_spec_slug(slug))
        throw UsageError(
            "FEATURE_SLUG must use lowercase letters, digits, hyphens, or underscores");
    const stdfs::path root = repo::get_repo_root();
    const stdfs::path named = paths::changes_dir(root) / std::string(slug);
    // Taken from the path as named, not from the resolved target, so messages show the place under
    // the repository root even when a link inside it leads elsewhere. The call is purely lexical
    // and needs nothing on disk.
    const std::string rel = named.lexically_relative(root).generic_string();
    // A dangling link or a plain file counts as "already there" as much as a folder does.
    if (stdfs::symlink_status(named).type() != stdfs::file_type::not_found) {
        output::error("Change spec already exists: " + console::escape(rel));
        throw Exit{1};
    }
    // A committed `.korvid` or `changes` link must not carry the change spec out of the clone:
    // refused with its one line before anything is made; a link inside is written at its target.
    const stdfs::path target = confine::inside_or_refuse(root, named);
    // Whether this is empty decides two things below: which design template is written and whether
    // the report mentions injected context.
    const std::string affected = detail::get_affected_elements(root);

    // Makes the parents only. The last folder is created separately, because create_directory
    // returns false for a folder that already exists; one that appeared since the check above then
    // raises an error instead of being filled.
    path_guard::make_dirs_inside(root, target.parent_path());
    if (!stdfs::create_directory(target))
        throw stdfs::filesystem_error("cannot create the change spec folder", target,
                                      std::make_error_code(std::errc::file_exists));
    stdfs::create_directory(target / "deltas");

    using namespace spec_templates;
    write_new_file(target / "proposal.md", PROPOSAL_TEMPLATE);
    write_new_file(target / "design.md",
                   affected.empty() ? std::string(DESIGN_TEMPLATE_NO_CONTEXT)
                                    : fill(DESIGN_TEMPLATE, "affected_elements", affected));
    write_new_file(target / "tasks.md", TASKS_TEMPLATE);
    const stdfs::path deltas = target / "deltas";
    for (const auto& [type, text] : TECHNICAL_DELTA_TEMPLATES) {
        // The capability file of a slug named like a primitive type takes that file's place.
        if (type == slug)
            continue;
        write_new_file(deltas / (std::string(type) + ".md"), text);
    }
    // Without the skip in the loop, a slug equal to a type would find its file already there and
    // the exclusive create would fail.
    write_new_file(deltas / (std::string(slug) + ".md"),
                   fill(CAPABILITY_DELTA_TEMPLATE, "domain", slug));

    print_report(rel, slug, !affected.empty());
}

// Parsing happens after this function has returned, and CLI11 writes into the variables bound
// here. They are therefore held by shared pointers that the callbacks capture, which keeps them
// alive as long as the commands; plain locals would dangle.
void register_commands(CLI::App& root) {
    CLI::App* spec = root.add_subcommand("spec", std::string(GROUP_HELP));
    // Exactly one subcommand is needed, so a bare `korvid spec` is a usage error.
    spec->require_subcommand(1);

    CLI::App* create = spec->add_subcommand("new", std::string(NEW_HELP));
    auto slug = std::make_shared<std::string>();
    create->add_option("FEATURE_SLUG", *slug)->required();
    create->callback([slug] { new_change_spec(*slug); });

    CLI::App* show_cmd = spec->add_subcommand("show", std::string(SHOW_HELP));
    auto domain = std::make_shared<std::string>();
    auto show_json = std::make_shared<bool>(false);
    // The option is kept because the string alone cannot tell an absent DOMAIN from an empty one:
    // both leave it empty, and only count() differs.
    CLI::Option* domain_opt = show_cmd->add_option("DOMAIN", *domain);
    show_cmd->add_flag("--json", *show_json, "Emit the versioned spec contract (for tooling).");
    show_cmd->callback([domain, domain_opt, show_json] {
        // An empty DOMAIN given on the command line is a domain, not a request for the index.
        show(domain_opt->count() > 0 ? std::optional<std::string>(*domain) : std::nullopt,
             *show_json);
    });

    CLI::App* list = spec->add_subcommand("list", std::string(LIST_HELP));
    // An empty group name takes the command out of the help listing, but it still parses and runs.
    list->group(""); // hidden from the group's help
    auto list_json = std::make_shared<bool>(false);
    list->add_flag("--json", *list_json);
    list->callback([list_json] { list_specs(*list_json); });
}

} // namespace korvid::spec
