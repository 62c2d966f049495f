#pragma once
// The personal tree under ~/.korvid/user/: the user's own rules, memories, skills and docs,
// kept on disk so that every agent in any folder can be served from them without an account.
//
// This module is the only place that knows where personal context lies inside the tree.
// Every path is derived anew from the tree's root on each call (the root may move while a
// legacy tree is migrated), nothing is cached, and every file is written whole, owner-only,
// through an atomic replace.

#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::personal_tree {

using Json = json::Json;
namespace stdfs = std::filesystem;

// The tree's one error: an invalid key or slug, a value outside its allowed set, or a
// collision without force. The message is complete text for the user.
class PersonalContextError : public ValueError {
  public:
    using ValueError::ValueError;
    [[nodiscard]] const char* class_name() const noexcept override {
        return "PersonalContextError";
    }
};

// Key and slug contracts (matched against the whole value). A doc slug follows the skill-slug
// contract exactly. Neither admits "/" or ".", which is what keeps names inside the tree.
inline constexpr std::string_view MEMORY_KEY_RE = "^[a-z0-9_-]{1,40}$";
inline constexpr std::string_view SKILL_SLUG_RE = "^[a-z0-9-]{1,40}$";
inline constexpr std::string_view DOC_SLUG_RE = SKILL_SLUG_RE;

// Rule type -> section of rules.yaml; the order is the order in which valid types are listed.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> RULE_TYPE_TO_SECTION{{
    {"principle", "principles"},
    {"process", "process"},
    {"adr", "adrs"},
    {"check", "checks"},
    {"constraint", "constraints"},
}};

// The section of a rule type, or absent for a type outside the table (exact match).
[[nodiscard]] std::optional<std::string_view> section_for_rule_type(std::string_view rule_type);
// The rule type of a section, or absent for a section outside the table.
[[nodiscard]] std::optional<std::string_view> rule_type_for_section(std::string_view section);

// ---- Layout -------------------------------------------------------------------------------

// The root, as the tree's resolution answers for this call (may migrate a legacy tree first).
[[nodiscard]] stdfs::path user_dir();
[[nodiscard]] stdfs::path rules_file();
[[nodiscard]] stdfs::path memory_dir();
[[nodiscard]] stdfs::path skills_dir();
[[nodiscard]] stdfs::path docs_dir();
[[nodiscard]] stdfs::path meta_file();
// Where `korvid session status` keeps each session's turn outcomes.
[[nodiscard]] stdfs::path session_status_dir();

// ---- Keys and slugs -------------------------------------------------------------------------

// Each returns the value unchanged when it meets its contract, else throws
// PersonalContextError naming the value.
std::string validate_memory_key(std::string_view key);
std::string validate_skill_slug(std::string_view slug);
std::string validate_doc_slug(std::string_view slug);

// Display name -> rule slug: lower-case letters, digits and hyphens, no length limit; "rule"
// when the name yields nothing.
[[nodiscard]] std::string slugify_rule_name(std::string_view name);
// Display name -> skill slug meeting the skill-slug contract; "skill" when nothing is left.
[[nodiscard]] std::string slugify_skill_name(std::string_view name);

// ---- The meta file ----------------------------------------------------------------------------

// The tree's mode record: always holds "mode" ("local" by default) and "imported_at" (null by
// default), plus any other key the file holds. A missing or unusable file gives the defaults.
[[nodiscard]] Json read_meta();
// Writes exactly "imported_at" and "mode" (sorted keys).
void write_meta(std::string_view mode, const std::optional<std::string>& imported_at = {});

// ---- Personal rules ---------------------------------------------------------------------------

// The sectioned form: section -> slug -> entry, as read; empty when there is no usable file.
[[nodiscard]] Json load_personal_rules();
// The flat form: one record per entry with the hosted service's camel-case keys.
[[nodiscard]] Json personal_rules_as_list();

struct RuleInput {
    std::string rule_type;
    std::string name;
    std::string description;
    std::optional<std::string> rationale{};
    std::string status = "active";
    bool force = false;
    std::optional<std::string> command_pattern{};
    std::optional<std::string> enforcement{};
    std::optional<std::vector<std::string>> applies_at{};
};

// Adds one rule (or replaces one of the same slug and type with force) and returns its slug.
// Adds from several processes are serialised, so none is lost.
std::string add_personal_rule(const RuleInput& rule);

// ---- Personal memories ------------------------------------------------------------------------

// The active (or archived) memories in wire shape, ordered by file name.
[[nodiscard]] Json load_personal_memories(bool archived = false);

struct MemoryInput {
    std::string name;
    std::string content;
    // Provenance comes from the calling code (the running agent as detected, the entry
    // point), never from what the user or the agent typed.
    std::optional<std::string> source_tool;
    std::optional<std::string> source_agent;
    std::string category = "project";
    std::optional<std::string> description{};
    std::optional<std::vector<std::string>> tags{};
    std::optional<std::string> key{};
};

// Writes one active memory (replacing one of the same key) and returns its key.
std::string save_personal_memory(const MemoryInput& memory);

// Moves a memory into the archive (true) or back out of it (false).
void set_personal_memory_archived(std::string_view key, bool archived);

// ---- Personal skills --------------------------------------------------------------------------

[[nodiscard]] Json load_personal_skills();

struct SkillInput {
    std::string name;
    std::string content;
    std::optional<std::string> slug{};
    std::optional<std::string> description{};
    bool force = false;
};

// Writes one skill's SKILL.md and returns its slug.
std::string save_personal_skill(const SkillInput& skill);

// ---- Personal docs and the summary --------------------------------------------------------------

[[nodiscard]] Json load_personal_docs();
// {"rules", "memories", "skills"}: counts of rule entries, active memories and skills.
[[nodiscard]] Json personal_counts();
[[nodiscard]] bool is_empty();

// "---", the metadata as block YAML, "---", an empty line, the trimmed body, a line end.
[[nodiscard]] std::string emit_frontmatter(const Json& metadata, std::string_view content);

// The skill record of a SKILL.md text in the hosted service's wire shape: contextType
// "skill:<slug>", the content as read, the source, and metadata name (the slug when the
// header has none), description ("") and category (the header's type, "skill").
[[nodiscard]] Json skill_record(std::string_view slug, const std::string& content,
                                std::string_view source);

// The names of a folder's immediate entries in code-point order; empty when it is not a
// readable folder.
[[nodiscard]] std::vector<std::string> sorted_entries(const stdfs::path& dir);

namespace detail {

// The file of an active or archived memory; throws PersonalContextError for an invalid key
// (after the root has been resolved).
[[nodiscard]] stdfs::path memory_path(std::string_view key);
[[nodiscard]] stdfs::path archived_memory_path(std::string_view key);

[[nodiscard]] bool is_memory_key(std::string_view value) noexcept;
[[nodiscard]] bool is_skill_slug(std::string_view value) noexcept;

// Writes text whole to path: a private (0600) temporary file in the same directory, created
// exclusively under an unpredictable name, renamed over path. Missing parent folders are
// created owner-only (0700). On failure the error reaches the caller and path is unchanged.
void atomic_write(const stdfs::path& path, std::string_view text);

// Creates a folder of the tree (and missing ancestors) owner-only; throws on failure.
void make_private_dirs(const stdfs::path& dir);

struct FrontMatter {
    Json metadata = Json::object();
    std::string body;
};
// Splits a document into its header mapping and its trimmed body. The header opens with the
// "---" that begins the text and closes at the next line of exactly "---"; a missing,
// unclosed, invalid or non-mapping header gives empty metadata.
[[nodiscard]] FrontMatter parse_frontmatter(std::string_view content);

// Now in UTC: "2026-03-01T09:30:12.123456+00:00", the fraction left out when zero.
[[nodiscard]] std::string now_iso();

// The documents of a folder, in the order of their entries' names: each "<key>.md" file, or
// with `file` given each "<key>/<file>", whose key passes `valid`, that is a regular file and
// reads as UTF-8. Anything else is passed over.
struct Document {
    std::string key;
    std::string content;
};
[[nodiscard]] std::vector<Document> read_documents(const stdfs::path& dir,
                                                   bool (*valid)(std::string_view) noexcept,
                                                   std::string_view file = {});

} // namespace detail
} // namespace korvid::personal_tree
