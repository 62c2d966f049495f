#pragma once
// The `docs` group: personal and repository docs for people and agents, and the project's
// canonical documents for the cockpit.

#include "korvid/support/confine.hpp"
#include "korvid/support/json/json.hpp"

#include "korvid/platform/cli_fwd.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::docs {

struct ShowOptions {
    std::optional<std::string> name{};
    bool as_json = false;
    bool project_scope = false;
};

void show(const ShowOptions& options);

void register_commands(CLI::App& root);

namespace detail {

struct ParsedDoc {
    json::Json header; // a mapping, empty without front matter
    std::string body;
};
// A doc file's front matter and body. Without a closed header, or with one that is not YAML,
// the whole text is the body, unchanged; else the body is what follows, stripped. Absent
// when the header is YAML but neither empty nor a mapping.
[[nodiscard]] std::optional<ParsedDoc> parse_doc_md(std::string_view text);

// The doc mappings of the placed docs folder ("<slug>.md" files, by name); absent when it is
// refused, there is no such directory or no doc in it. A file that cannot be read, is not
// UTF-8 or whose header is not a mapping is skipped, and so is a link at a doc's name (its
// line said once).
[[nodiscard]] std::optional<json::Json> read_docs_from_cache(const confine::Folder& docs_folder);

// The first doc whose slug or display name is exactly `name`; null when none.
[[nodiscard]] json::Json find_doc_by_slug(const json::Json& docs, std::string_view name);

// The personal docs under the repository's (when run in one).
[[nodiscard]] json::Json doc_list();

} // namespace detail

} // namespace korvid::docs
