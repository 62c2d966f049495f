#pragma once
// What the cached architecture state says about files: which elements of the code-evidence
// map (`korvidmap.yaml`) and which project rules (`korvidrules.yaml`) a file belongs to, the
// element paths, names and trees of the state document (`korvidstate.yaml`), the file paths
// a markdown plan names, the facts of touched elements that matter for a text, suggestions
// for files the map does not cover, and the impact of a set of changed files or of the
// staged change.
//
// Everything but the impact of changed files is a pure function of its arguments: it reads
// nothing else, changes none of its inputs, and passes over parts of a document with an
// unexpected shape without a message. Paths are repository-relative with "/" separators and
// compared verbatim.
//
// Files by job: the reverse indexes (state_index/tables.cpp), element paths, names, trees and
// records (state_index/elements.cpp), plan paths (state_index/plan.cpp), tokens and facts
// (state_index/tokens.cpp), change impact (state_index/impact.cpp).

#include "korvid/support/json/json.hpp"
#include "korvid/support/ord_map.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvid::state_index {

using json::Json;
namespace stdfs = std::filesystem;

// ---- The code-evidence map and its reverse index -------------------------------------------

// A YAML file as a mapping: an empty document is an empty mapping; a file that is missing,
// unreadable, not UTF-8, not YAML or not a mapping is absent. Never throws.
[[nodiscard]] std::optional<Json> load_yaml_safe(const stdfs::path& path);

// The keys of a path index by each of their tails after a "/", and the directory keys (those
// ending in "/"), so that the suffix and directory steps of a lookup find their keys without
// a pass over every key: the live view looks up each new file as it appears. Built on first
// need, and again after the index has grown; a copy starts empty.
class PathTails {
  public:
    PathTails() = default;
    PathTails(const PathTails&) {}
    // NOLINTNEXTLINE(cert-oop54-cpp): assigning copies nothing, so itself is no case apart
    PathTails& operator=(const PathTails&) { return *this; }

    // Positions of the keys that end with "/" + `tail`, in key order (none: empty).
    template <typename Map>
    [[nodiscard]] const std::vector<std::size_t>& ending_with(const Map& map,
                                                              std::string_view tail) const {
        std::lock_guard lock(mutex_);
        refresh(map);
        const auto found = by_tail_.find(tail);
        return found == by_tail_.end() ? none_ : found->second;
    }
    // Positions of the keys that end with "/", in key order.
    template <typename Map>
    [[nodiscard]] const std::vector<std::size_t>& directories(const Map& map) const {
        std::lock_guard lock(mutex_);
        refresh(map);
        return directories_;
    }

  private:
    template <typename Map> void refresh(const Map& map) const {
        if (built_for_ == map.size())
            return;
        by_tail_.clear();
        directories_.clear();
        std::size_t at = 0;
        for (const auto& [key, value] : map) {
            const std::string_view view(key);
            for (auto slash = view.find('/'); slash != std::string_view::npos;
                 slash = view.find('/', slash + 1))
                by_tail_[view.substr(slash + 1)].push_back(at);
            if (view.ends_with('/'))
                directories_.push_back(at);
            ++at;
        }
        built_for_ = map.size();
    }

    mutable std::mutex mutex_;
    mutable std::size_t built_for_ = static_cast<std::size_t>(-1);
    mutable std::unordered_map<std::string_view, std::vector<std::size_t>> by_tail_;
    mutable std::vector<std::size_t> directories_;
    const std::vector<std::size_t> none_{};
};

// Path -> the element dot paths whose evidence names it, once per naming entry, in document
// order. Keys keep the order in which paths first appear in the map; a key ending in "/"
// names a directory.
struct FileToElements : ord_map::OrderedMap<std::vector<std::string>> {
    PathTails tails;
};

// The index of a map document. "metadata" and keys holding ".relationships." are not
// elements; evidence entries are mappings (their "file") or path texts; everything else,
// and every empty or non-text path, is skipped.
[[nodiscard]] FileToElements build_file_to_elements(const Json& map_data);

// The elements of one file: its own key; else every longer key that ends with "/" + the
// path; else every directory key the path lies under. Suffix and directory hits are listed
// in index order, each element once.
[[nodiscard]] std::vector<std::string> lookup_elements(std::string_view filepath,
                                                       const FileToElements& file_to_elements);

// ---- Rules ---------------------------------------------------------------------------------

// One rule as the indexes carry it: its slug, its type ("principle", "adr", "check",
// "invariant", "constraint", "guardrail") and a label of at most 80 characters.
struct RuleEntry {
    std::string slug;
    std::string type;
    std::string label;
    friend bool operator==(const RuleEntry&, const RuleEntry&) = default;
};
[[nodiscard]] Json to_json(const RuleEntry& rule);

// The rules' sections, in the order the index lists them, with their rule types.
inline constexpr std::pair<std::string_view, std::string_view> RULE_SECTIONS[] = {
    {"principles", "principle"},   {"adrs", "adr"},
    {"checks", "check"},           {"invariants", "invariant"},
    {"constraints", "constraint"}, {"guardrails", "guardrail"}};

inline constexpr std::size_t RULE_LABEL_LIMIT = 80;

// Known path -> the rules that reach it (section order, then document order, each rule
// once). A rule reaches the files the map names for an element of its `scope`, and the
// known files that a text of its `applicable_files` matches as a shell-style wildcard over
// the whole path or contains as a plain substring. Only paths of the map are keys, in the
// map's order. Each rule is stored once and a path lists its rules by position, so that a
// rule reaching thousands of paths is not copied thousands of times; what a lookup returns
// is a copy of its own.
struct FileToRules {
    std::vector<RuleEntry> rules;
    ord_map::OrderedMap<std::vector<std::uint32_t>> paths; // path -> positions in `rules`
    PathTails tails;                                       // of `paths`

    // The rules of exactly this path, in order; empty when no rule reaches it.
    [[nodiscard]] std::vector<RuleEntry> of(std::string_view path) const;
    [[nodiscard]] bool empty() const noexcept { return paths.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return paths.size(); }
};

[[nodiscard]] FileToRules build_file_to_rules(const Json& rules_data,
                                              const FileToElements& file_to_elements);

// The rules of one path, as build_file_to_rules(...).of(path) lists them, worked out for that
// path alone: for a command that asks about one file, the cost of a lookup instead of an
// index.
[[nodiscard]] std::vector<RuleEntry> rules_for_file(const Json& rules_data,
                                                    const FileToElements& file_to_elements,
                                                    std::string_view path);

// The rules of one file: its own key's list; else, for every key that ends with "/" + the
// path (in index order), the entries of slugs not yet collected.
[[nodiscard]] std::vector<RuleEntry> lookup_rules_suffix(std::string_view filepath,
                                                         const FileToRules& file_to_rules);

// ---- Element paths, names and trees --------------------------------------------------------

// The value a dot path reaches through nested mappings, or nullptr (a missing key, a null
// value, or something that is not a mapping on the way). Empty segments stay segments.
[[nodiscard]] const Json* resolve_dot_path(const Json& data, std::string_view path);

// The name shown for an element: the last segment, "-" and "_" as spaces, title-cased
// ("architecture.api-server" gives "Api Server"). The state document is not read.
[[nodiscard]] std::string get_element_display_name(std::string_view dot_path,
                                                   const Json* state_data);

// The parent's dot path from the entry's `parent` slug, within the element's own prefix;
// absent without a usable parent (missing, null, empty, not text, or "null").
[[nodiscard]] std::optional<std::string> get_element_parent(std::string_view dot_path,
                                                            const Json* state_data);

// The dot paths as an indented tree: (dot path, depth) in depth-first pre-order, roots and
// siblings in code-point order. An element whose parent is not among the paths is a root.
[[nodiscard]] std::vector<std::pair<std::string, int>>
build_element_tree(const std::vector<std::string>& dot_paths, const Json* state_data);

// One element's description and text facts.
struct ElementRecord {
    std::string description;
    std::vector<std::string> facts;
    friend bool operator==(const ElementRecord&, const ElementRecord&) = default;
};

// The sections matched against text, in order. The state's external services section is
// named "external_services"; "services" keeps documents that name it so walked too.
inline constexpr std::string_view SIMILARITY_CATEGORIES[] = {
    "architecture", "external_services", "services", "capabilities", "surface_area", "data_flows"};

// Every element of the similarity sections and every data-model entity, by dot path.
[[nodiscard]] ord_map::OrderedMap<ElementRecord> collect_state_elements(const Json& state_data);

// ---- Suggestions for unmapped files --------------------------------------------------------

// Above this many distinct elements in one directory, only the dominant one is suggested.
inline constexpr std::size_t MAX_DIR_ELEMENTS = 5;

struct Suggestions {
    ord_map::OrderedMap<std::vector<std::string>> suggested; // dot path -> sorted files
    std::set<std::string> remaining;                         // files with no suggestion
};

// The elements an unmapped file inherits from the mapped files of its own directory (not a
// parent, not a subdirectory).
[[nodiscard]] Suggestions suggest_elements_for_unmapped(const std::set<std::string>& unmapped,
                                                        const FileToElements& file_to_elements);

// ---- Plan paths ----------------------------------------------------------------------------

// The extensions that make a word a file path, in the order they are tried.
inline constexpr std::string_view FILE_EXTENSIONS[] = {
    ".py",     ".ts",  ".tsx",   ".js",   ".jsx", ".yaml", ".yml",  ".json",
    ".toml",   ".cfg", ".ini",   ".sql",  ".go",  ".rs",   ".java", ".kt",
    ".rb",     ".php", ".sh",    ".bash", ".zsh", ".css",  ".scss", ".html",
    ".svelte", ".vue", ".swift", ".c",    ".cpp", ".h",    ".hpp"};

// The file paths a plan text names: links of the http, https, ftp and file schemes removed
// first; every path-like word ending in a listed extension; leading "." and "/" stripped; a
// path that is only the tail of a longer one dropped. Sorted, without duplicates.
[[nodiscard]] std::vector<std::string> extract_file_paths_from_plan(std::string_view content);

// ---- Tokens and facts ----------------------------------------------------------------------

inline constexpr std::size_t MIN_STEM_LEN = 4;
inline constexpr std::size_t MIN_FACT_OVERLAP = 3;

using TokenSet = std::set<std::string>;

// The lower-cased ASCII words of at least 3 characters that are not stop words, each with at
// most one English suffix removed.
[[nodiscard]] TokenSet tokenize(std::string_view text);

// Dot path -> the facts of that element that share at least MIN_FACT_OVERLAP tokens with
// the source; only dot paths with such facts, in the order of their first appearance.
using RelevantFacts = ord_map::OrderedMap<std::vector<std::string>>;
[[nodiscard]] RelevantFacts filter_facts_by_tokens(const TokenSet& source_tokens,
                                                   const std::vector<std::string>& dot_paths,
                                                   const Json* state_data);

// ---- Change impact -------------------------------------------------------------------------

// Dot path -> the given paths that belong to that element, in the order of first touch.
using Touched = ord_map::OrderedMap<std::set<std::string>>;

struct PlanImpact {
    Touched touched;
    ord_map::OrderedMap<RuleEntry> triggered_rules; // slug -> the last entry found for it
    std::set<std::string> unmapped;                 // paths no element claims
};

[[nodiscard]] PlanImpact analyze_plan_impact(const std::vector<std::string>& file_paths,
                                             const FileToElements& file_to_elements,
                                             const FileToRules& file_to_rules);

// The impact record: empty with has_map false unless a non-empty code map was read and the
// analysis ran to its end.
struct ImpactRecord {
    Touched affected_elements;
    ord_map::OrderedMap<RuleEntry> applicable_rules;
    std::vector<std::string> unmapped_files; // sorted
    bool has_map = false;
};

// The impact of changed files against the cached code map and rules (read afresh through
// context_cache::load_cache; both indexes built anew). Never throws; an empty list reads nothing.
[[nodiscard]] ImpactRecord impact_for_files(const stdfs::path& repo_root,
                                            const std::vector<std::string>& staged_files);

struct StagedImpact {
    ImpactRecord impact;
    std::vector<std::string> staged_files;       // in git's order, names as themselves
    std::optional<std::string> staged_diff_hash; // absent when nothing is staged
};

// The impact of what is staged, with the staged names and the staged digest that `korvid
// attest` checks. Each git run is limited to 10 seconds; a failure gives an empty list or
// no digest for its step. Never throws.
[[nodiscard]] StagedImpact derive_staged_impact(const stdfs::path& repo_root);

// The records as JSON, keys in their fixed order; each element's files as a sorted list.
[[nodiscard]] Json to_json(const ImpactRecord& impact);
[[nodiscard]] Json to_json(const StagedImpact& impact);

namespace detail {

// The stem of one token: the first suffix, in list order, whose removal leaves at least
// MIN_STEM_LEN characters is removed; at most one.
[[nodiscard]] std::string stem(std::string_view token);

// The kept paths, longest first: a path equal to one kept before or the tail ("/" + it) of
// one kept before is dropped. Returned sorted.
[[nodiscard]] std::vector<std::string> deduplicate_paths(const std::set<std::string>& paths);

// The path-like matches of the plan pattern in a link-free text, leftmost first, as the
// pattern's backtracking search would give them.
[[nodiscard]] std::vector<std::string> plan_path_matches(std::string_view text);

} // namespace detail

} // namespace korvid::state_index
