// `korvid log`: its options, the project or system request, JSON output and the findings gate.

#include "korvid/commands/history/history.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/api_context/api_context.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/protocol/api/api.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/time.hpp"
#include "korvid/utils/duration.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <system_error>
#include <vector>

namespace korvid::history {

namespace {

constexpr std::string_view LOG_HELP =
    "Show semantic change history for the current project.\n"
    "\n"
    "Reads from ``primitive_change_log`` via the korvid API. Findings are always fetched so "
    "the compact stream can show per-commit counters; scope flags (``--findings``, "
    "``--changes``, ``--attestations``) control render detail only, not what the server "
    "returns.\n"
    "\n"
    "Pass ``--system`` to see changes across all projects in a system.";

// Thrown by resolve_project_id when neither the option nor the repository's configuration yields
// an id.
constexpr std::string_view NO_PROJECT =
    "No project linked. Pass --project-id or run `korvid setup` in the repo.";

// What one run was asked to do. The optional members tell "not given" apart from a given value,
// even an empty or zero one; the command's callback fills them, while the others are bound to the
// parser directly.
struct Options {
    std::string since = "7d";
    std::vector<std::string> primitive_type;
    std::optional<std::string> element;
    std::vector<std::string> source;
    std::optional<std::string> commit;
    std::optional<long long> pr;
    long long limit = 50;
    bool json_output = false;
    // A starting point, not the final word: --verbose widens it in log_command, and project_mode
    // widens it further for some filters.
    detail::Scope scope;
    bool verbose = false;
    std::vector<std::string> category;
    std::optional<std::string> severity;
    std::optional<std::string> fail_on;
    std::optional<long long> project_id_flag;
    std::optional<std::string> system_id;
    bool interop = false;
};

std::pair<long long, std::optional<std::string>>
resolve_project_id(const std::optional<long long>& flag,
                   const std::optional<std::filesystem::path>& repo_root) {
    // The option wins without a look at the configuration, and so brings no project name along.
    if (flag)
        return {*flag, std::nullopt};
    if (repo_root) {
        const local_config::RepoConfig cfg = local_config::load_repo_config(*repo_root);
        // The id may be stored as a number or as text such as "42". An unlinked configuration, or
        // an id that as_integer cannot read, falls through to the throw below, the same as having
        // no repository.
        if (auto id = cfg.linked() ? detail::as_integer(cfg.project_id()) : std::nullopt) {
            std::optional<std::string> name;
            if (!cfg.project_name().is_null())
                name = json::text_form(cfg.project_name());
            return {*id, name};
        }
    }
    throw CommandError(std::string(NO_PROJECT));
}

// Removes all slashes at the end, so "a/b//" becomes "a/b"; text made of slashes alone ends up
// empty.
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

// One plain line on standard error (the banner and the ambiguity guidance): service text
// loses its control characters, and no mark-up applies.
void echo_err(std::string_view line) {
    // The line end is added after one_line, which would otherwise turn it into a blank.
    std::string out = detail::one_line(line) + "\n";
    // The two streams are buffered apart. Flushing standard output first keeps the lines in order
    // when both go to the same terminal.
    std::cout.flush();
    (void)std::fputs(out.c_str(), stderr);
}

void write_document(const Json& document) {
    std::cout << json::dumps(document, {.indent = 2, .allow_nan = false}) << "\n";
    // Flushed here so that the document is handed over before project_mode can throw Exit for the
    // gate.
    std::cout.flush();
}

// Digits alone count: a sign, a blank or empty text makes it false. It says nothing about range,
// which system_mode deals with when it converts.
bool is_decimal(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Call this only with system_id set, as it is read without a test. log_command runs it first, so a
// bad combination of options is reported before the repository or the API key is looked at.
void check_system_options(const Options& o) {
    if (o.project_id_flag)
        throw UsageError("--system and --project-id are mutually exclusive.");
    if (o.fail_on)
        throw UsageError(
            "--fail-on is not supported with --system (findings are not fetched in system mode).");
    const std::string& id = *o.system_id;
    // "auto" is what system_argument gives for a bare --system. An explicit empty value is not
    // decimal and is refused here rather than taken as auto.
    if (id != "auto" && !is_decimal(id))
        throw UsageError("--system expects an integer id or no value (auto-resolve); got " +
                         detail::repr(Json(id)) + ".");
}

// Copes with whatever shape the candidates have: a list that is not one prints no entries, and an
// entry that is not an object prints as "None: ?".
void print_ambiguity(const api::SystemAmbiguityError& e) {
    echo_err(e.what());
    echo_err("Candidates:");
    const Json& candidates = e.candidate_systems();
    if (candidates.is_array()) {
        for (const auto& c : candidates) {
            // On a constant Json, reading a missing key with [] is not allowed, so contains has to
            // come first. The pointer refers into the candidate and avoids a copy.
            const Json* id = c.is_object() && c.contains("id") ? &c["id"] : nullptr;
            std::string line = "  " + (id ? json::text_form(*id) : std::string("None")) + ": ";
            // value() throws on anything but an object, hence the is_object test ahead of it. A
            // missing name reads as null and, like an empty one, shows as "?".
            line += c.is_object() && !json::is_falsy(c.value("name", Json()))
                        ? json::text_form(c["name"])
                        : std::string("?");
            if (c.is_object() && !json::is_falsy(c.value("description", Json())))
                line += " — " + json::text_form(c["description"]);
            echo_err(line);
        }
    }
    echo_err("Pass --system <id> to disambiguate.");
}

long long effective_system_id(const std::string& requested, const Json& document) {
    // system_mode passes either "auto" or the text of an id it has already converted.
    if (requested != "auto")
        return std::stoll(requested);
    if (document.is_object() && document.contains("resolved_system")) {
        const Json& resolved = document["resolved_system"];
        if (resolved.is_object() && resolved.contains("id")) {
            if (auto id = detail::as_integer(resolved["id"]))
                return *id;
        }
    }
    // Stands for "the service named no usable system". It goes no further than the id given to
    // render.
    return 0;
}

void system_mode(const Options& o, const std::optional<std::filesystem::path>& repo_root,
                 const api_context::ApiContext& api, const std::string& since_iso) {
    std::vector<std::string> types = o.primitive_type;
    // An explicit --type takes precedence; --interop fills in its two types when none was given,
    // but asks for the surface in both cases.
    if (types.empty() && o.interop)
        types = {"surface_entry", "external_service"};
    api::SystemChangesQuery query;
    query.history = {.since = since_iso,
                     .primitive_type = types,
                     .element = o.element,
                     .source = o.source,
                     .commit = o.commit,
                     .limit = o.limit};
    query.include_surface = o.interop;
    const bool auto_resolve = *o.system_id == "auto";
    std::optional<api::Id> request_id;
    if (auto_resolve) {
        // Only the automatic form needs a project, so an explicit system id works outside a linked
        // repository. Here resolve_project_id ends the run if there is none. The flag is empty by
        // now, since check_system_options refuses it together with --system.
        query.project_id = api::Id(resolve_project_id(o.project_id_flag, repo_root).first);
        request_id = api::Id("auto");
    } else {
        long long id = 0;
        try {
            // check_system_options has let through digits only, so the range is the one thing that
            // can still fail: 99999999999999999999 is reported as a usage error.
            id = std::stoll(*o.system_id);
        } catch (const std::out_of_range&) {
            throw UsageError("--system expects an integer id or no value (auto-resolve); got " +
                             detail::repr(Json(*o.system_id)) + ".");
        }
        request_id = api::Id(id);
    }
    Json document;
    try {
        document = api::get_system_changes(*request_id, api.api_key,
                                           without_trailing_slashes(api.api_url), query);
    } catch (const api::SystemAmbiguityError& e) {
        // Handlers are tried in order, so this one stands first: an ambiguous system ends with the
        // list of candidates and exit code 1 instead of a bare message.
        print_ambiguity(e);
        throw Exit{1};
    } catch (const Error& e) {
        throw CommandError(e.what());
    } catch (const std::system_error& e) {
        throw CommandError(e.what());
    }
    // For an explicit system the id sent is also the one shown; for "auto" it has to be read back
    // from the answer.
    const std::string requested = auto_resolve ? std::string("auto") : request_id->text();
    const long long system_id = effective_system_id(requested, document);
    // JSON output ends the run here, before the banner, the project titles and the timeline.
    if (o.json_output) {
        write_document(document);
        return;
    }
    // The same guard as for projects below: value() is for objects, and a document of another kind
    // is treated as lacking the member.
    const Json resolved = document.is_object() ? document.value("resolved_system", Json()) : Json();
    // Goes to standard error, so a timeline piped elsewhere does not contain the banner.
    if (resolved.is_object() && !resolved.empty()) {
        echo_err(
            "Showing changes for system: " +
            (resolved.contains("name") ? json::text_form(resolved["name"]) : std::string("?")) +
            " (id=" +
            (resolved.contains("id") ? json::text_form(resolved["id"]) : std::string("None")) +
            ")");
    }
    std::map<long long, std::string> project_map;
    const Json projects = document.is_object() ? document.value("projects", Json()) : Json();
    if (projects.is_array()) {
        for (const auto& p : projects) {
            if (!p.is_object())
                continue;
            // Entries without a readable id are skipped. A project with no title is still entered,
            // with an empty text, and if an id comes twice the later entry replaces the earlier.
            auto id = p.contains("project_id") ? detail::as_integer(p["project_id"]) : std::nullopt;
            if (id)
                project_map[*id] = p.contains("title") && !p["title"].is_null()
                                       ? json::text_form(p["title"])
                                       : std::string();
        }
    }
    // The map is passed even when empty, because its presence is what selects the system form.
    detail::render(document, system_id, std::nullopt, o.scope, project_map);
}

// Takes the options by value because it widens the scope for this run.
void project_mode(Options o, const std::optional<std::filesystem::path>& repo_root,
                  const api_context::ApiContext& api, const std::string& since_iso) {
    auto [project_id, project_name] = resolve_project_id(o.project_id_flag, repo_root);
    // An empty --commit does not count as a filter here and leaves the scope as asked.
    if (o.pr || (o.commit && !o.commit->empty()))
        o.scope = {true, true, true};
    // Comes after the assignment above and only adds to it: changes and attestations keep their
    // setting.
    if (!o.category.empty() || o.severity || o.fail_on)
        o.scope.findings = true;
    api::ChangesQuery query;
    query.history = {.since = since_iso,
                     .primitive_type = o.primitive_type,
                     .element = o.element,
                     .source = o.source,
                     .commit = o.commit,
                     .limit = o.limit};
    // Asked for whatever the scope says, since the fail-on gate reads the findings even when the
    // timeline does not show them.
    query.include_findings = true;
    // Attestations, by contrast, are requested only when they will be shown, so the scope must be
    // settled before this line.
    query.include_attestations = o.scope.attestations;
    query.category = o.category;
    query.severity = o.severity;
    Json document;
    try {
        document = api::get_changes(api::Id(project_id), api.api_key,
                                    without_trailing_slashes(api.api_url), query);
    } catch (const Error& e) {
        throw CommandError(e.what());
    } catch (const std::system_error& e) {
        throw CommandError(e.what());
    }
    if (o.json_output)
        write_document(document);
    else
        detail::render(document, project_id, project_name, o.scope, std::nullopt);
    // The gate comes after the output, in JSON form too, so a failing run has already shown what
    // it failed on.
    if (o.fail_on && detail::has_blocking_finding(document, *o.fail_on))
        throw Exit{1};
}

void log_command(Options o) {
    if (o.system_id)
        check_system_options(o);
    const auto repo_root = repo::find_repo_root();
    const auto api = api_context::resolve_api_context(repo_root);
    // Without a key the run stops here, before any request is made.
    if (api.api_key.empty()) {
        // The line says its own mend.
        output::error("This command requires authentication. Run `korvid auth login`.");
        throw Exit{1};
    }
    // Must come before the branch below, as both modes read the scope.
    if (o.verbose)
        o.scope = {true, true, true};
    // The window is turned into a fixed start time once: with the default of 7d, seven days before
    // now. No end is passed on.
    const auto window = duration::parse_duration(o.since);
    const std::string since_iso = time::format_iso(time::now() - window);
    if (o.system_id)
        system_mode(o, repo_root, api, since_iso);
    else
        project_mode(std::move(o), repo_root, api, since_iso);
}

// Makes owned strings from the views in a constant array, so the values the parser accepts stay in
// step with the arrays that the ranking and the findings block use.
std::vector<std::string> choices(const auto& values) {
    return {values.begin(), values.end()};
}

} // namespace

namespace detail {

std::optional<std::string> system_argument(const std::vector<std::string>& words, bool given,
                                           std::string_view parsed) {
    // The parser leaves the same empty value for a bare --system and for an explicit empty one, so
    // the raw words are needed to tell them apart. `given` comes from the option's count.
    if (!given)
        return std::nullopt;
    // The last spelling wins, as it does for the parsed value.
    for (std::size_t i = words.size(); i-- > 0;) {
        const std::string& word = words[i];
        // rfind with position 0 tests for the prefix alone. It is nine characters long, so
        // "--system=42" gives "42" and "--system=" gives an empty text.
        if (word.rfind("--system=", 0) == 0)
            return word.substr(9);
        if (word == "--system") {
            // An empty word right after the option is an explicit empty value. Any other next word
            // is left to the parser, which knows whether it belongs to --system.
            if (i + 1 < words.size() && words[i + 1].empty())
                return std::string();
            // The last spelling has been found, so earlier ones must not be looked at; the parsed
            // value decides below.
            break;
        }
    }
    // With "--system 42" the parsed value is "42"; with a bare "--system" it is empty and becomes
    // "auto".
    return parsed.empty() ? std::string("auto") : std::string(parsed);
}

} // namespace detail

void register_commands(CLI::App& root) {
    CLI::App* cmd = root.add_subcommand("log", std::string(LOG_HELP));
    // The parser writes into these objects after this function has returned. The callback copies
    // the shared pointers, which keeps the storage alive as long as the command holds the
    // callback.
    auto o = std::make_shared<Options>();
    // Plain holders for options whose absence matters. They look the same when unset as when given
    // an empty text or 0, so the callback checks each option's count before using them.
    auto system_value = std::make_shared<std::string>();
    auto severity = std::make_shared<std::string>();
    auto fail_on = std::make_shared<std::string>();
    auto element = std::make_shared<std::string>();
    auto commit = std::make_shared<std::string>();
    auto pr = std::make_shared<long long>(0);
    auto project_id = std::make_shared<long long>(0);

    cmd->add_option("--since", o->since,
                    "How far back to look (e.g. 7d, 24h, 2w). Upper bound is always now.")
        ->capture_default_str();
    // Each --type takes exactly one value and repeats are gathered, so "--type rule --type
    // element" gives two entries and a word that follows a value is not swallowed. --source and
    // --category work the same way.
    cmd->add_option("--type", o->primitive_type,
                    "Filter by primitive type (repeatable). Values: element, connection, "
                    "capability, data_flow, data_entity, surface_entry, external_service, "
                    "tech_stack_entry, rule.")
        ->take_all()
        ->expected(1)
        ->allow_extra_args(false);
    auto* element_opt = cmd->add_option(
        "--element", *element, "Filter by primitive id (e.g. 'rule.no-source-code-in-db').");
    cmd->add_option("--source", o->source, "Filter by source (repeatable).")
        ->check(CLI::IsMember({"live", "attestation"}))
        ->take_all()
        ->expected(1)
        ->allow_extra_args(false);
    auto* commit_opt = cmd->add_option("--commit", *commit, "Filter by commit SHA.");
    auto* pr_opt = cmd->add_option("--pr", *pr, "Filter to a single PR (auto-implies all scopes).");
    cmd->add_option("--limit", o->limit)->capture_default_str();
    cmd->add_flag("--json", o->json_output, "Machine-readable JSON output.");
    cmd->add_flag("--findings", o->scope.findings,
                  "Include per-run finding detail grouped by category.");
    cmd->add_flag("--changes", o->scope.changes,
                  "Include primitive-change detail (legacy -v behavior).");
    cmd->add_flag("--attestations", o->scope.attestations, "Include per-run attestation detail.");
    cmd->add_flag("-v,--verbose", o->verbose,
                  "Shorthand for --findings --changes --attestations (everything).");
    cmd->add_option("--category", o->category,
                    "Filter findings by category (repeatable). Implies --findings.")
        ->check(CLI::IsMember(choices(FINDING_CATEGORIES)))
        ->take_all()
        ->expected(1)
        ->allow_extra_args(false);
    auto* severity_opt =
        cmd->add_option("--severity", *severity, "Filter findings by severity. Implies --findings.")
            ->check(CLI::IsMember(choices(SEVERITY_ORDER)));
    // Narrower than --severity: "info" has a rank but is not accepted as a threshold.
    auto* fail_on_opt =
        cmd->add_option("--fail-on", *fail_on,
                        "Exit 1 when findings of this severity (or worse) are present. Implies "
                        "--findings filter semantics.")
            ->check(CLI::IsMember({"error", "warning"}));
    auto* project_opt =
        cmd->add_option("--project-id", *project_id, "Override repo-detected project id.");
    // Zero or one value, which permits the bare form; system_argument later works out which form
    // was used.
    auto* system_opt =
        cmd->add_option(
               "--system", *system_value,
               "System id to filter by, or omit the value to auto-resolve from this project's "
               "system membership. Bare `--system` resolves the system when the project belongs "
               "to exactly one; if it belongs to several, the CLI lists them so you can pass the "
               "explicit id.")
            ->expected(0, 1);
    cmd->add_flag("--interop", o->interop,
                  "With --system: filter to surface_entry+external_service and embed each "
                  "project's current surface area. Explicit --type overrides the type filter but "
                  "surface snapshot is still included.");

    cmd->callback([=] {
        // Works on a copy, so the values filled in below do not change the options the parser is
        // bound to.
        Options run = *o;
        // Goes by whether the option appeared, not by its value: --commit with an empty text is
        // set but empty, and project_mode tells the two apart.
        auto set = [](CLI::Option* opt, const std::string& value) {
            return opt->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
        };
        run.element = set(element_opt, *element);
        run.commit = set(commit_opt, *commit);
        run.severity = set(severity_opt, *severity);
        run.fail_on = set(fail_on_opt, *fail_on);
        // Presence again decides, so an explicit 0 is kept as given.
        if (pr_opt->count() > 0)
            run.pr = *pr;
        if (project_opt->count() > 0)
            run.project_id_flag = *project_id;
        // Replaces the parsed value with the one worked out from the command's words, so an
        // explicit empty value reaches check_system_options and is refused there.
        run.system_id = detail::system_argument(cli_host::command_words(), system_opt->count() > 0,
                                                *system_value);
        log_command(std::move(run));
    });
}

} // namespace korvid::history
