#pragma once
// What korvid keeps in the coding agents' own files: the managed block in each agent's
// instruction file, skill files mirrored into agents' skill directories (from the project,
// the personal tree and the npx-installed platform skills), agent detection, the project a
// committed block declares, and the seeding of a workspace.
//
// Everything written here lands in files a cloned repository controls, so every file and
// directory written or cleaned is resolved first and refused when a link would carry the
// write out of the workspace; files are replaced through a temporary file and a rename, so a
// link in the last component is replaced, never written through.

#include "korvid/platform/agent_kinds.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/log.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvid::briefing {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

using Json = json::Json;
namespace stdfs = std::filesystem;

// ---- Slugs and front matter -----------------------------------------------------------------

// A skill slug that could not be a safe path component. Callers skip the one item.
class UnsafeSlugError : public ValueError {
  public:
    using ValueError::ValueError;
    [[nodiscard]] const char* class_name() const noexcept override { return "UnsafeSlugError"; }
};

// A file or directory korvid would write or clean resolves, through a link, outside the
// workspace it was asked to work in.
using confine::OutsideWorkspaceError;

// An instruction file korvid leaves as it is rather than merge its block into: a folder, a
// file that cannot be read or is not UTF-8 text, or one holding a marker of korvid's block
// without the other. Its text is the user's one line, naming the file: "CLAUDE.md is not
// UTF-8 text; it was left as it is".
class InstructionFileError : public ValueError {
  public:
    using ValueError::ValueError;
    [[nodiscard]] const char* class_name() const noexcept override {
        return "InstructionFileError";
    }
};

inline constexpr std::string_view SAFE_SLUG_RE = "^[a-z0-9][a-z0-9-]{0,63}$";

// The slug when it is text that passes SAFE_SLUG_RE as a whole; UnsafeSlugError otherwise,
// naming the kind of item (`source`) and the value.
std::string validate_slug(const Json& slug, std::string_view source = "skill");

// A skill record's slug: from a "skill:<slug>" contextType as it stands, else from `slug`,
// metadata `name` or "unknown", lower-cased with spaces as hyphens. Throws UnsafeSlugError.
[[nodiscard]] std::string extract_slug(const Json& skill);

struct FrontMatter {
    Json metadata = Json::object();
    std::string body;
};
// Splits a skill text into its header mapping and its trimmed body. Without a closed header
// (closed only by a line of exactly "---"), or with one that is not YAML, the mapping is
// empty and the body is the text unchanged; an empty or non-mapping header gives an empty
// mapping and the trimmed rest.
[[nodiscard]] FrontMatter parse_frontmatter(std::string_view content);

// ---- Skill files ------------------------------------------------------------------------------

inline constexpr std::string_view MANAGED_PREFIX = "korvid-";
inline constexpr std::size_t MAX_SKILL_SIZE = 100000;

// The first 12 hexadecimal digits of the SHA-256 of the content.
[[nodiscard]] std::string skill_content_hash(std::string_view content);

// The whole text of one skill file in a flavour: "skill_md" (the default, with provenance),
// "cursor_mdc", "windsurf", or any other text for a plain name and description header.
// Throws UnsafeSlugError for an unsafe slug (except "skill_md" content with its own header).
[[nodiscard]] std::string build_skill_file(const Json& skill, std::string_view fmt = "skill_md");

struct SkillDirOptions {
    std::string fmt = "skill_md";
    bool use_subdirs = true;
    std::string file_ext = "md";
    std::size_t max_size = MAX_SKILL_SIZE; // in code points of the built text
    bool prune = true;
    // The folder nothing may be written outside of; two levels above the target by default.
    std::optional<stdfs::path> workspace_root{};
};

// Mirrors the skills into the existing directory `target_dir` as "korvid-<slug>" entries,
// writing only files whose text changed, skipping unsafe slugs (with a warning) and oversized
// skills, and, when pruning and the npx platform skills are installed in the workspace,
// removing managed entries the list no longer holds. Entries without the prefix and links
// are never removed. Any other failure ends the call with its error.
void write_skill_files_to_dir(const stdfs::path& target_dir, const Json& skills,
                              const SkillDirOptions& options = {});
// The same for the list an adapter holds, not copied into an array.
void write_skill_files_to_dir(const stdfs::path& target_dir, const std::vector<Json>& skills,
                              const SkillDirOptions& options = {});

// ---- npx-installed platform skills -------------------------------------------------------------

// The member names of skills-lock.json's "skills" object; empty when unusable.
[[nodiscard]] std::set<std::string> npx_lock_keys(const stdfs::path& repo_root);
// Each lock-vouched real "korvid-*" directory of .agents/skills as (slug, path), by name.
[[nodiscard]] std::vector<std::pair<std::string, stdfs::path>>
npx_skill_dirs(const stdfs::path& repo_root);
// The slugs of npx_skill_dirs: empty when the platform package was never installed here.
[[nodiscard]] std::set<std::string> installed_platform_slugs(const stdfs::path& repo_root);
[[nodiscard]] bool npx_covers_agents_skills(const stdfs::path& repo_root);
// The usable platform skills as skill records ("platform" source), in npx_skill_dirs order.
[[nodiscard]] Json read_platform_skills_from_npx(const stdfs::path& repo_root);

// ---- Shared skill directories -------------------------------------------------------------------

// .agents/skills (created with parents), never pruned: it is npx's own install directory.
void write_agents_skills(const stdfs::path& root, const Json& skills);
void write_agents_skills(const stdfs::path& root, const std::vector<Json>& skills);
// .cursor/skills and .windsurf/skills, only where the editor's directory exists; they also
// remove the flat skill files older versions left in the editor's rules directory.
void write_cursor_skills(const stdfs::path& root, const Json& skills);
void write_windsurf_skills(const stdfs::path& root, const Json& skills);
// Deletes the regular files "korvid-*.<extension>" directly inside legacy_dir; failures to
// delete are ignored. The directory must lie inside the workspace (two levels above it by
// default).
void cleanup_legacy_korvid_skill_files(const stdfs::path& legacy_dir, std::string_view extension,
                                       const std::optional<stdfs::path>& workspace_root = {});

// ---- The managed block
// ----------------------------------------------------------------------------

struct AgentFile {
    std::string_view agent;
    std::string_view file;
};
// Each agent's instruction file under its configuration name, in the order of setup's menu.
inline constexpr auto AGENT_FILE_MAP =
    agent_kinds::arrange<AgentFile, agent_kinds::has_instruction_file,
                         [](const agent_kinds::AgentFacts& row) {
                             return AgentFile{row.file_key, row.instruction_file};
                         }>(agent_kinds::SETUP_MENU);

// The instruction file of an agent key, relative to the workspace; absent for other text.
[[nodiscard]] std::optional<std::string_view> agent_file(std::string_view agent) noexcept;

inline constexpr std::string_view TAG_START = "<!-- korvid-start -->";
inline constexpr std::string_view TAG_END = "<!-- korvid-end -->";
inline constexpr std::string_view LEGACY_SECTION_MARKER = "## korvid System-level Version Control";
inline constexpr std::string_view PROJECT_ID_RE = "[^a-zA-Z0-9._-]";
inline constexpr std::string_view CURSOR_FRONTMATTER =
    "---\ndescription: korvid architecture version control and attestation requirements\n"
    "alwaysApply: true\n---\n";

// The block's content for one agent, without tags (the agent key is not checked). `skills`
// is a list of skill records, or null for none.
[[nodiscard]] std::string generate_briefing(std::string_view agent,
                                            const std::optional<std::string>& project_id,
                                            const Json& skills = nullptr);
// Whether the agent's block lists the skills (Claude Code and OpenCode find them otherwise).
[[nodiscard]] bool block_lists_skills(std::string_view agent) noexcept;
// generate_briefing with the skills section already made (empty for none): seeding makes it
// once for every agent.
[[nodiscard]] std::string compose_briefing(std::string_view agent,
                                           const std::optional<std::string>& project_id,
                                           std::string_view skills_section);

// Merges the block into the agent's instruction file under root and returns that file's
// path. Throws ValueError for an unknown agent key, UnsafeSlugError for a listed skill with
// an unsafe slug, OutsideWorkspaceError when the file resolves outside root,
// InstructionFileError for a file it leaves as it is, and the file-system error of a failed
// write.
stdfs::path write_briefing(const stdfs::path& root, std::string_view agent,
                           const std::optional<std::string>& project_id,
                           const Json& skills = nullptr);
// write_briefing with the block's content already made (compose_briefing).
stdfs::path write_briefing_content(const stdfs::path& root, std::string_view agent,
                                   std::string_view content);

// The text with korvid's marked blocks taken out, each with the line break after it and the
// blank line the merge put before it, so that a file the merge appended to reads as it did;
// absent when the text holds no block.
[[nodiscard]] std::optional<std::string> without_blocks(std::string_view text);
// Whether `rest`, what taking korvid's blocks out of an instruction file left, is what taking
// them out of korvid's own merge into the text `before` leaves: nothing but korvid's block
// changed the file since it held `before`.
[[nodiscard]] bool only_the_block_changed(std::string_view before, std::string_view rest);
// A marker of korvid's block that the text holds without its other one (the user deleted
// one): "korvid's start marker without its end marker" (or the end marker without its start
// marker); absent when every marker belongs to a whole block.
[[nodiscard]] std::optional<std::string> lost_marker(std::string_view text);
// Whether what a removal of the blocks left of an agent's instruction file is nothing but what
// korvid wrote there: white space, or the front matter of Cursor's rules file.
[[nodiscard]] bool holds_only_korvids(std::string_view agent_file, std::string_view rest);

// "### Available Skills", a hint line and one line per skill; empty for no skills.
[[nodiscard]] std::string generate_skills_section(const Json& skills);
// "## Project Memories (from korvid)" and one entry per memory; empty for no memories.
[[nodiscard]] std::string generate_memories_section(const Json& memories);

// ---- Detection and the declared project
// ------------------------------------------------------------

// The agent keys whose instruction file exists under repo_root, in AGENT_FILE_MAP order.
[[nodiscard]] std::vector<std::string> detect_agents(const stdfs::path& repo_root);
// The agent keys the machine shows: the running agent (its key, as the caller knows it from
// the adapters), then markers in the home directory (the user's when absent); ascending,
// without duplicates.
[[nodiscard]] std::vector<std::string>
detect_agents_global(const std::optional<std::string>& running_agent,
                     const std::optional<stdfs::path>& home = std::nullopt);

// The project id the first managed block of the agent's instruction file declares.
[[nodiscard]] std::optional<std::string> declared_project_id(const stdfs::path& target_dir,
                                                             std::string_view agent);
// The first project any agent's instruction file declares, in AGENT_FILE_MAP order.
[[nodiscard]] std::optional<std::string> workspace_declared_project(const stdfs::path& target_dir);
[[nodiscard]] bool workspace_is_project_linked(const stdfs::path& target_dir,
                                               std::string_view agent);
// The project id the folder's repository configuration names, as text.
[[nodiscard]] std::optional<std::string> config_project_id(const stdfs::path& target_dir);

// ---- Seeding
// ------------------------------------------------------------------------------------------

// Writes an agent's skills into its own skill folder, as its adapter does; the adapters sit
// above this module, so the caller hands their writer in (agents/agent_files).
using AgentSkillWriter = std::function<void(const stdfs::path& target_dir, const std::string& agent,
                                            const Json& skills)>;

// An agent whose instruction file seeding left as it is, and why (InstructionFileError's
// line).
struct NotWritten {
    std::string agent;
    std::string why;
};

// Seeds the agents with the personal skills and the npx platform skills personal ones do not
// shadow; returns the agent keys seeded, in the order given.
std::vector<std::string> seed_agents(const stdfs::path& target_dir,
                                     const std::vector<std::string>& agents,
                                     const AgentSkillWriter& write_agent_skills,
                                     std::vector<NotWritten>* not_written = nullptr);
// Writes each agent's block and mirrors `skills` (null for none) for it, its own skill folder
// through `write_agent_skills`; an agent whose writing fails is logged at debug level and left
// out of the result, and one whose instruction file is left as it is is also added to
// `not_written`, when given.
std::vector<std::string> seed_local_workspace(const stdfs::path& target_dir,
                                              const std::vector<std::string>& agents,
                                              const AgentSkillWriter& write_agent_skills,
                                              const Json& skills = nullptr,
                                              std::vector<NotWritten>* not_written = nullptr);

// Where a file or directory under `root` really lies, every link followed; throws
// OutsideWorkspaceError when that is outside the resolved root.
[[nodiscard]] stdfs::path resolve_in_workspace(const stdfs::path& root, const stdfs::path& path);

// Reading skill and memory records, which come from outside in any shape: a value as text
// (text as is, null as nothing, anything else as JSON), and the metadata map (an empty map
// when absent).
[[nodiscard]] std::string as_text(const Json& value);
[[nodiscard]] const Json& metadata_of(const Json& record) noexcept;

namespace detail {

// One skill made ready for writing: its slug (absent when unsafe, with the refusal's
// message) and its built text, or the error building it gave. Seeding builds each skill once
// and mirrors the same texts into every directory.
struct PreparedSkill {
    std::optional<std::string> slug;
    std::string unsafe_message;
    std::string text;
    std::exception_ptr build_error;
};
// Shared, not copied: one seeding hands the same built skills to every directory it mirrors.
using PreparedSkills = std::vector<std::shared_ptr<const PreparedSkill>>;

// While one is alive, prepare_skills on this thread builds each record once per flavour and
// reuses the text: seeding hands the same skills to every agent's writers.
class SkillBuildCache {
  public:
    SkillBuildCache();
    // `pinned`, which the caller keeps alive and unchanged while the cache lives, is prepared
    // once per flavour: every writer handed that very list gets the same prepared skills
    // without a record being looked up again.
    explicit SkillBuildCache(std::span<const Json> pinned);
    ~SkillBuildCache();
    SkillBuildCache(const SkillBuildCache&) = delete;
    SkillBuildCache& operator=(const SkillBuildCache&) = delete;

    // A record built before in this flavour (the very same record, value for value and type
    // for type), or null.
    [[nodiscard]] std::shared_ptr<const PreparedSkill> find(const Json& skill,
                                                            std::string_view fmt) const;
    void keep(const Json& skill, std::string_view fmt, std::shared_ptr<const PreparedSkill> built);
    // Whether `skills` is the pinned list itself (not an equal copy of it).
    [[nodiscard]] bool pins(std::span<const Json> skills) const noexcept;
    // The pinned list prepared in this flavour, or null before it was.
    [[nodiscard]] const PreparedSkills* pinned(std::string_view fmt) const;
    void keep_pinned(std::string_view fmt, PreparedSkills prepared);

  private:
    struct Built {
        Json skill;
        std::string fmt;
        std::shared_ptr<const PreparedSkill> prepared;
    };
    std::unordered_multimap<std::size_t, Built> built_; // by the hash of flavour and content
    std::span<const Json> pinned_;
    std::map<std::string, PreparedSkills, std::less<>> pinned_prepared_; // by flavour
    SkillBuildCache* outer_;
};

[[nodiscard]] PreparedSkills prepare_skills(std::span<const Json> skills, std::string_view fmt);
// The same for an array (anything else: none).
[[nodiscard]] PreparedSkills prepare_skills(const Json& skills, std::string_view fmt);
// write_skill_files_to_dir over prepared skills (built in options.fmt).
void write_prepared_skills(const stdfs::path& target_dir, const PreparedSkills& skills,
                           const SkillDirOptions& options);
void write_cursor_skills(const stdfs::path& root, const PreparedSkills& skills);
void write_windsurf_skills(const stdfs::path& root, const PreparedSkills& skills);

// The block template with its project line filled (or dropped).
[[nodiscard]] std::string render_block(const std::optional<std::string>& project_id);
[[nodiscard]] std::string sanitize_project_id(std::string_view project_id);
[[nodiscard]] std::string wrap_in_tags(std::string_view content);

// The instruction file's new text: the block (written with "\n") merged into the old text
// (absent: no file) in the old text's own line ends.
[[nodiscard]] std::string merge_block(const std::optional<std::string>& old_text,
                                      std::string_view block_lf);

// Replaces path's content through a temporary file in its directory and a rename.
void replace_file(const stdfs::path& path, std::string_view content);

// The YAML line "key: value" in the exact plain form when that reads back as the value,
// otherwise as support/yaml writes it.
[[nodiscard]] std::string yaml_line(std::string_view key, const Json& value);
// "key: \"value\"": the value as is when it needs no escape, escaped as a YAML double-quoted
// scalar otherwise.
[[nodiscard]] std::string yaml_double_quoted_line(std::string_view key, std::string_view value);

} // namespace detail

} // namespace korvid::briefing
