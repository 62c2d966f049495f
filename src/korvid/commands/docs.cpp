// `korvid docs show`: the doc list (repository docs over personal ones), one doc, or a
// canonical project document for the cockpit.

#include "korvid/commands/docs.hpp"

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/display/output.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/services/personal_merge.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/yaml/yaml.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

namespace korvid::docs {

namespace {

// Answers the docs command along two separate paths that meet only in show. With the project flag,
// one named document is read from the context cache, hydrated once if it is missing, and emitted
// as a single JSON document that also carries any reason for its absence. Otherwise doc_list
// merges personal docs with those parsed from the repository's cached Markdown files, and the
// merged list is searched by name or printed whole. Both sources share one doc shape, an object
// with contextType, content and metadata, which the lookup and the list view rely on.
const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.docs");
}

} // namespace

namespace stdfs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view GROUP_HELP =
    "View unstructured docs (reference content synced from the platform).\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    korvid docs show           # List all docs\n"
    "    korvid docs show <name>    # Print one doc's content to stdout\n"
    "    korvid docs show --json    # Machine-readable list\n";

// One doc and the whole list share this envelope, so a consumer parses the same shape either way.
// The output is compact, without indentation.
void print_items(const Json& items) {
    std::cout << json::dumps(Json{{"items", items}}, {.indent = std::nullopt, .allow_nan = false})
              << '\n';
    std::cout.flush();
}

void display_docs_list(const Json& docs) {
    std::string lines;
    for (const Json& doc : docs) {
        // Missing, falsy or non-object metadata becomes an empty object, so the lookups below need
        // no further type checks.
        const Json metadata = doc.contains("metadata") && !json::is_falsy(doc["metadata"]) &&
                                      doc["metadata"].is_object()
                                  ? doc["metadata"]
                                  : Json::object();
        const std::string kind =
            doc.contains("contextType") ? json::text_form(doc["contextType"]) : "?";
        // "doc:auth" is shown as "auth"; a kind without the prefix is shown whole, and a doc
        // without a contextType as "?".
        const std::string slug = kind.starts_with("doc:") ? kind.substr(4) : kind;
        const std::string name =
            metadata.contains("name") ? json::text_form(metadata["name"]) : slug;
        // Names and descriptions are outside text: shown as written, never as mark-up.
        std::string line = "  [bold]" + console::escape(name) + "[/bold] [dim](" +
                           console::escape(slug) + ")[/dim]";
        // read_docs_from_cache stores an empty description when the header has none; this test
        // keeps a bare dash from being printed for it.
        if (metadata.contains("description") && !json::is_falsy(metadata["description"]))
            line +=
                "  [dim]— " + console::escape(json::text_form(metadata["description"])) + "[/dim]";
        if (!lines.empty())
            lines += '\n';
        lines += line;
    }
    output::section_display("Docs", lines, "purple", /*is_markdown=*/false, /*markup=*/true);
}

// Availability is derived from the reason alone: a null reason means available. All five keys are
// written in either case, so a caller passes null for what it lacks instead of leaving it out.
void emit_canonical(std::string_view name, const Json& content, const Json& updated_at,
                    const Json& reason) {
    cockpit::emit(cockpit::CanonicalDocData(Json{{"available", reason.is_null()},
                                                 {"name", name},
                                                 {"content", content},
                                                 {"updated_at", updated_at},
                                                 {"reason", reason}}));
}

Json or_null(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// A missing document is reported as a normal result with a reason. No Exit is thrown here for it,
// so callers must read the available field.
void show_canonical_doc_json(const std::string& name) {
    if (!repo::find_repo_root()) {
        emit_canonical(name, nullptr, nullptr, "no_project");
        return;
    }
    const stdfs::path root = repo::get_repo_root();
    auto cached = context_cache::read_cached_canonical_doc(root, name);
    // Hydration is tried only after a cache miss, and the cache is read again only when hydration
    // reports success. The answer thus comes from the cache in both cases.
    if (!cached.content && context_cache::hydrate_canonical_docs_cache(root, name))
        cached = context_cache::read_cached_canonical_doc(root, name);
    if (!cached.content) {
        // The configuration is consulted only on a miss. An unlinked repository gives the same
        // reason as having no repository at all; "not_found" is kept for linked ones.
        const bool linked = local_config::load_repo_config(root).linked();
        emit_canonical(name, nullptr, nullptr, linked ? "not_found" : "no_project");
        return;
    }
    emit_canonical(name, *cached.content, or_null(cached.updated_at), nullptr);
}

} // namespace

namespace detail {

// Three outcomes matter to the caller: a parsed header with a stripped body, the whole text with
// an empty header, or nothing. A header holding the list "- a" gives nothing, while one with
// broken YAML still gives a doc whose body includes the header text.
std::optional<ParsedDoc> parse_doc_md(std::string_view text) {
    const ParsedDoc whole{Json::object(), std::string(text)};
    const auto split = yaml::split_frontmatter(text);
    if (!split)
        return whole;
    Json header;
    try {
        header = yaml::load(split->header);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "parse_doc_md fell back");
        return whole;
    }
    // This must come before the mapping test: an empty header does not load as an object and would
    // otherwise be refused.
    if (json::is_falsy(header))
        header = Json::object();
    if (!header.is_object())
        return std::nullopt;
    return ParsedDoc{std::move(header), std::string(text::strip(split->rest))};
}

// Builds each doc from its file name and front matter. A problem with one file drops that file
// alone, and the loop goes on with the rest.
std::optional<Json> read_docs_from_cache(const confine::Folder& docs_folder) {
    std::error_code ec;
    const stdfs::path& docs_dir = docs_folder.target().path;
    if (!docs_folder.ok() || !stdfs::is_directory(docs_dir, ec))
        return std::nullopt;
    std::vector<std::string> files;
    // With the error code passed in, a directory that cannot be opened yields an empty range
    // instead of throwing, which ends as "no docs" below.
    for (const auto& entry : stdfs::directory_iterator(docs_dir, ec)) {
        const std::string file = entry.path().filename().string();
        // The length test leaves out a file named just ".md", whose slug would be empty.
        if (file.size() > 3 && file.ends_with(".md"))
            files.push_back(file);
    }
    // Directory order is unspecified, so sorting keeps the output stable. Whole file names are
    // compared byte by byte: "a-b.md" comes before "a.md", because '-' sorts below '.'.
    std::sort(files.begin(), files.end());
    Json docs = Json::array();
    for (const std::string& file : files) {
        const std::string slug = file.substr(0, file.size() - 3);
        // A link at a doc's name is no doc of the cache's: said once, and nothing read through it.
        const auto path = warnings::placed(docs_folder.to_read(file));
        if (!path)
            continue;
        const auto bytes = fs::read_file(*path);
        if (!bytes || !text::is_valid_utf8(*bytes)) {
            logger().debug("skipping cached doc {}: not a readable UTF-8 file", file);
            continue;
        }
        auto parsed = parse_doc_md(*bytes);
        if (!parsed) {
            logger().debug("skipping cached doc {}: its header is not a mapping", file);
            continue;
        }
        Json metadata = Json::object();
        // The header value is taken over with its type. find_doc_by_slug compares strings only, so
        // a doc whose name is not a string can be found by its slug alone.
        metadata["name"] = parsed->header.contains("name") ? parsed->header["name"] : Json(slug);
        metadata["description"] =
            parsed->header.contains("description") ? parsed->header["description"] : Json("");
        Json doc = Json::object();
        doc["contextType"] = "doc:" + slug;
        doc["content"] = std::move(parsed->body);
        doc["metadata"] = std::move(metadata);
        docs.push_back(std::move(doc));
    }
    if (docs.empty())
        return std::nullopt;
    return docs;
}

// Slug and display name are tested together in one pass, so list order decides. For "auth", an
// earlier doc with slug "login" and display name "auth" wins over a later doc with slug "auth".
// Matching is case-sensitive.
Json find_doc_by_slug(const Json& docs, std::string_view name) {
    const std::string wanted = "doc:" + std::string(name);
    for (const Json& doc : docs) {
        if (!doc.is_object())
            continue;
        const auto kind = doc.find("contextType");
        if (kind != doc.end() && kind->is_string() && *kind == wanted)
            return doc;
        const auto metadata = doc.find("metadata");
        if (metadata == doc.end() || !metadata->is_object())
            continue;
        const auto shown = metadata->find("name");
        if (shown != metadata->end() && shown->is_string() && *shown == name)
            return doc;
    }
    return nullptr;
}

// Personal docs are loaded even outside a repository; the repository part then stays an empty
// array and the merge still runs.
Json doc_list() {
    const Json personal = personal_tree::load_personal_docs();
    Json repo_docs = Json::array();
    if (repo::find_repo_root()) {
        // Read where the sync writes it: a folder a committed link holds is no cache.
        const stdfs::path root = repo::get_repo_root();
        const confine::Folder docs(root, paths::canonical_docs_dir(root));
        // A refused folder only warns. read_docs_from_cache then returns nothing for it, and the
        // command goes on with the personal docs.
        if (!docs.ok())
            warnings::warn(docs.target().refusal);
        if (auto cached = read_docs_from_cache(docs))
            repo_docs = std::move(*cached);
    }
    return personal_merge::merge_docs(personal, repo_docs);
}

} // namespace detail

void show(const ShowOptions& options) {
    // An empty name counts as no name, so it lists all docs, or is a usage error together with the
    // project flag.
    const bool named = options.name && !options.name->empty();
    if (options.project_scope) {
        if (!named)
            throw UsageError("--project requires NAME.");
        if (!options.as_json)
            throw UsageError("--project currently requires --json.");
        show_canonical_doc_json(*options.name);
        return;
    }
    const Json docs = detail::doc_list();
    if (named) {
        const Json doc = detail::find_doc_by_slug(docs, *options.name);
        if (doc.is_null()) {
            output::error("Doc not found: " + console::escape(*options.name));
            output::info("Run [bold]korvid docs show[/bold] to list available docs.");
            throw Exit{1};
        }
        if (options.as_json) {
            // Wrapped in an array of one to keep the items envelope a list.
            print_items(Json::array({doc}));
            return;
        }
        // Content goes straight to stdout, not through the console's mark-up, so brackets in it
        // stay as written. A doc without content prints a single newline.
        std::cout << (doc.contains("content") ? json::text_form(doc["content"]) : std::string())
                  << '\n';
        std::cout.flush();
        return;
    }
    // Tested before the empty check, so JSON callers get an items object even without docs, never
    // the sentence meant for people.
    if (options.as_json) {
        print_items(docs);
        return;
    }
    if (docs.empty()) {
        output::info("No docs found.");
        return;
    }
    display_docs_list(docs);
}

void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("docs", std::string(GROUP_HELP));
    group->require_subcommand(1, 1);
    CLI::App* cmd =
        group->add_subcommand("show", "List all docs, or print one doc's content by NAME (slug).");
    // Parsing and the callback run after this function has returned. The options live on the heap,
    // and the copy of the pointer held by the callback keeps the bound fields alive.
    auto options = std::make_shared<ShowOptions>();
    cmd->add_option("name", options->name);
    cmd->add_flag("--json", options->as_json, "Machine-readable JSON ({items}) for agents/piping.");
    cmd->add_flag("--project", options->project_scope,
                  "Look up NAME as a project-scoped canonical document (architecture, "
                  "data_trace, data_model_catalog, api_catalog, technical_glossary) instead of a "
                  "personal/guidance doc. Requires NAME and --json.");
    cmd->callback([options] { show(*options); });
}

} // namespace korvid::docs
