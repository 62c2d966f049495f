// The reverse indexes: file to elements from the code-evidence map, file to rules from the
// rules document, and the lookups of one file in each.

#include "korvid/services/state_index/state_index.hpp"

#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/utils/shell_glob.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace korvid::state_index {

namespace {

// The path an evidence entry names, or nullptr.
const std::string* evidence_path(const Json& entry) {
    // Both shapes of an entry go through the same checks below. The pointer returned leads into
    // the document, so it is good only while the document lives unchanged.
    const Json* raw = &entry;
    if (entry.is_object()) {
        const auto file = entry.find("file");
        if (file == entry.end())
            return nullptr;
        raw = &*file;
    }
    if (!raw->is_string())
        return nullptr;
    const auto& path = raw->get_ref<const std::string&>();
    return path.empty() ? nullptr : &path;
}

void append_once(std::vector<std::string>& matched, const std::vector<std::string>& dot_paths) {
    // Order of first appearance is kept: ["a"] with ["b", "a"] appended gives ["a", "b"].
    for (const auto& dot_path : dot_paths)
        if (std::find(matched.begin(), matched.end(), dot_path) == matched.end())
            matched.push_back(dot_path);
}

// The rule's label: its description, else its title, else its slug; cut to the limit.
std::string rule_label(std::string_view slug, const Json& rule) {
    // The slug is the fallback that stays when neither key holds a usable value; a falsy
    // description lets the title have its turn.
    std::string label(slug);
    for (const char* key : {"description", "title"}) {
        const auto found = rule.find(key);
        if (found == rule.end() || json::is_falsy(*found))
            continue;
        label = json::text_form(*found);
        break;
    }
    // The dots count towards the limit: a label of 80 characters stays whole, one of 81 becomes
    // its first 77 and "...".
    if (text::length(label) > RULE_LABEL_LIMIT)
        label = std::string(text::prefix(label, RULE_LABEL_LIMIT - 3)) + "...";
    return label;
}

// The known files, joined into one text so that a plain pattern is searched once over all of
// them rather than once per file.
class KnownFiles {
  public:
    // Only pointers to the index's keys are kept, so the index must outlive this object and not
    // change meanwhile. A file's position here is its position in the index, which
    // build_file_to_rules relies on.
    explicit KnownFiles(const FileToElements& file_to_elements) {
        for (const auto& [path, dot_paths] : file_to_elements) {
            // Taken before the path is appended, so it is the offset of the path's first byte; the
            // offsets ascend, as the binary search in reached_by needs.
            starts_.push_back(joined_.size());
            joined_ += path;
            joined_ += '\0'; // no pattern of a rules document holds it (see reached_by)
            paths_.push_back(&path);
        }
    }
    [[nodiscard]] std::size_t size() const noexcept { return paths_.size(); }
    [[nodiscard]] const std::string& path(std::size_t at) const { return *paths_[at]; }

    // The positions of the files that `pattern` reaches: those that hold it as a substring,
    // then those it matches as a wildcard over the whole path. Sorted, each once.
    [[nodiscard]] std::vector<std::size_t> reached_by(std::string_view pattern) const {
        std::vector<char> hit(paths_.size(), 0);
        // With a NUL after each path, a pattern that holds none cannot match across the border of
        // two paths.
        if (pattern.find('\0') == std::string_view::npos) {
            for (std::size_t from = 0; from < joined_.size();) {
                const void* found = ::memmem(joined_.data() + from, joined_.size() - from,
                                             pattern.data(), pattern.size());
                if (found == nullptr)
                    break;
                const auto offset =
                    static_cast<std::size_t>(static_cast<const char*>(found) - joined_.data());
                // The owner of a hit is the last path that starts at or before it. With "a/b.c"
                // and "d.c" the starts are 0 and 6: a hit at 3 has its upper bound at index 1 and
                // belongs to path 0, a hit at 6 belongs to path 1.
                const std::size_t at = static_cast<std::size_t>(
                    std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin() - 1);
                hit[at] = 1;
                // One hit settles a path, so the search goes on at the next path's start; this
                // also moves it forward on every round.
                from = at + 1 < starts_.size() ? starts_[at + 1] : joined_.size();
            }
        } else {
            // A pattern holding the separator could match across borders in the joined text, so
            // here each path is searched by itself.
            for (std::size_t at = 0; at < paths_.size(); ++at)
                hit[at] = paths_[at]->find(pattern) != std::string::npos ? 1 : 0;
        }
        // A wildcard has a literal head and tail every match shares: most files fail on those
        // before the whole match runs.
        const auto special = pattern.find_first_of("*?[");
        if (special != std::string_view::npos) {
            const std::string_view head = pattern.substr(0, special);
            const auto star = pattern.rfind('*');
            std::string_view tail;
            // The text after the last star is a literal tail only if no other special character
            // follows. "]" counts too, since the star may stand inside brackets: in "[*]x" the
            // "]x" is no tail. Otherwise the tail stays empty and the check below just filters
            // less.
            if (star != std::string_view::npos &&
                pattern.find_first_of("?[]", star + 1) == std::string_view::npos)
                tail = pattern.substr(star + 1);
            for (std::size_t at = 0; at < paths_.size(); ++at) {
                const std::string& path = *paths_[at];
                // The size test keeps head and tail from sharing characters: "ab*ba" needs at
                // least 4, so "aba" is turned away although it starts with "ab" and ends with
                // "ba".
                if (hit[at] || path.size() < head.size() + tail.size() || !path.starts_with(head) ||
                    !path.ends_with(tail))
                    continue;
                hit[at] = shell_glob::match(pattern, path) ? 1 : 0;
            }
        }
        std::vector<std::size_t> reached;
        for (std::size_t at = 0; at < hit.size(); ++at)
            if (hit[at])
                reached.push_back(at);
        return reached;
    }

  private:
    std::string joined_;
    std::vector<std::size_t> starts_;
    std::vector<const std::string*> paths_;
};

// The rules in the order the index lists them (section order, then document order), each
// a mapping, with the scope items and the patterns that count: texts, patterns not empty.
template <typename Visit> void for_each_rule(const Json& rules_data, Visit visit) {
    if (!rules_data.is_object())
        return;
    // Both lists are reused from rule to rule and point into the document, so a visitor must be
    // done with them when its call returns.
    std::vector<const std::string*> scope;
    std::vector<const std::string*> patterns;
    for (const auto& [section, type] : RULE_SECTIONS) {
        const auto rules = rules_data.find(section);
        if (rules == rules_data.end() || !rules->is_object())
            continue;
        for (const auto& [slug, rule_value] : rules->items()) {
            const Json& rule = rule_value;
            if (!rule.is_object())
                continue;
            scope.clear();
            patterns.clear();
            if (const Json::const_iterator items = rule.find("scope");
                items != rule.end() && items->is_array())
                for (const Json& item : *items)
                    if (item.is_string())
                        scope.push_back(&item.get_ref<const std::string&>());
            // An empty pattern is a substring of every path and would make the rule reach all
            // files, hence the check for empty texts.
            if (const Json::const_iterator items = rule.find("applicable_files");
                items != rule.end() && items->is_array())
                for (const Json& item : *items)
                    if (item.is_string() && !item.get_ref<const std::string&>().empty())
                        patterns.push_back(&item.get_ref<const std::string&>());
            visit(slug, type, rule, scope, patterns);
        }
    }
}

} // namespace

std::optional<Json> load_yaml_safe(const stdfs::path& path) {
    return context_cache::load_yaml_mapping(path);
}

FileToElements build_file_to_elements(const Json& map_data) {
    FileToElements index;
    if (!map_data.is_object())
        return index;
    for (const auto& [dot_path, entries] : map_data.items()) {
        if (dot_path == "metadata" || dot_path.find(".relationships.") != std::string::npos)
            continue;
        if (!entries.is_array())
            continue;
        // An element that names a file twice is listed twice for it; repeats are kept here and
        // handled by the users of the index.
        for (const auto& entry : entries)
            if (const std::string* path = evidence_path(entry))
                index[*path].push_back(dot_path);
    }
    return index;
}

std::vector<std::string> lookup_elements(std::string_view filepath,
                                         const FileToElements& file_to_elements) {
    // An exact hit returns the stored list as it is, repeats included, and does not need the tail
    // index.
    if (const auto* exact = file_to_elements.find(filepath); exact && !exact->empty())
        return *exact;
    std::vector<std::string> matched;
    const auto entries = file_to_elements.begin();
    // Positions count the index's entries from its beginning. For "a/b.c" the key "src/a/b.c" is
    // found here, while "src/aa/b.c" is not, since a tail begins right after a "/".
    for (const std::size_t at : file_to_elements.tails.ending_with(file_to_elements, filepath))
        append_once(matched, entries[static_cast<std::ptrdiff_t>(at)].second);
    if (!matched.empty())
        return matched;
    // Directory keys are tried only when no suffix matched. The closing "/" of the key keeps
    // "src/" from claiming "src2/x.c". Every directory above the file counts, not just the
    // nearest: "src/app/x.c" collects the elements of both "src/" and "src/app/".
    for (const std::size_t at : file_to_elements.tails.directories(file_to_elements)) {
        const auto& [key, dot_paths] = entries[static_cast<std::ptrdiff_t>(at)];
        if (text::starts_with(filepath, key))
            append_once(matched, dot_paths);
    }
    return matched;
}

Json to_json(const RuleEntry& rule) {
    Json out = Json::object();
    out["slug"] = rule.slug;
    out["type"] = rule.type;
    out["label"] = rule.label;
    return out;
}

FileToRules build_file_to_rules(const Json& rules_data, const FileToElements& file_to_elements) {
    FileToRules index;
    const KnownFiles known(file_to_elements);
    // Each element's files, as positions in index order.
    std::unordered_map<std::string, std::vector<std::size_t>> files_of;
    std::size_t position = 0;
    for (const auto& [path, dot_paths] : file_to_elements) {
        for (const auto& dot_path : dot_paths) {
            auto& files = files_of[dot_path];
            // Looking at the last position is enough to avoid repeats, because all elements of one
            // file are handled before the position moves on: ["x", "y", "x"] at position 0 adds 0
            // to "x" once.
            if (files.empty() || files.back() != position)
                files.push_back(position);
        }
        ++position;
    }
    // Rules documents repeat patterns: each distinct one is tested once.
    std::unordered_map<std::string, std::vector<std::size_t>> reached_by;
    std::vector<char> reached(known.size());
    // Each known file's rules, by position; moved into the index (in map order) at the end.
    std::vector<std::vector<std::uint32_t>> lists(known.size());
    for_each_rule(rules_data, [&](const std::string& slug, std::string_view type, const Json& rule,
                                  const auto& scope, const auto& patterns) {
        // The flags are shared by all rules and must be cleared, or a rule would inherit the files
        // of the one before it. Scope and patterns set the same flags, so a file reached both ways
        // gets the rule once.
        std::fill(reached.begin(), reached.end(), 0);
        for (const std::string* item : scope)
            if (const auto files = files_of.find(*item); files != files_of.end())
                for (const std::size_t at : files->second)
                    reached[at] = 1;
        for (const std::string* pattern : patterns) {
            auto cached = reached_by.find(*pattern);
            if (cached == reached_by.end())
                cached = reached_by.emplace(*pattern, known.reached_by(*pattern)).first;
            for (const std::size_t at : cached->second)
                reached[at] = 1;
        }
        // The position this rule will take if it is stored. A rule that reaches no file is not
        // stored, and the next rule then gets the same number, so the push below has to happen
        // within this visit.
        const auto id = static_cast<std::uint32_t>(index.rules.size());
        bool any = false;
        for (std::size_t at = 0; at < known.size(); ++at)
            if (reached[at]) {
                lists[at].push_back(id);
                any = true;
            }
        if (any)
            index.rules.push_back({slug, std::string(type), rule_label(slug, rule)});
    });
    // Going by position inserts the paths in the map's order, on which the order of suffix hits in
    // lookup_rules_suffix depends. Files without rules get no key.
    for (std::size_t at = 0; at < known.size(); ++at)
        if (!lists[at].empty())
            index.paths.insert_or_assign(known.path(at), std::move(lists[at]));
    return index;
}

std::vector<RuleEntry> rules_for_file(const Json& rules_data,
                                      const FileToElements& file_to_elements,
                                      std::string_view path) {
    std::vector<RuleEntry> entries;
    const auto* elements = file_to_elements.find(path);
    if (elements == nullptr)
        return entries; // only the map's own paths have rules
    for_each_rule(rules_data, [&](const std::string& slug, std::string_view type, const Json& rule,
                                  const auto& scope, const auto& patterns) {
        // The file's own element list replaces the table of files per element that the full index
        // builds; an element listed twice makes no difference.
        const bool by_scope = std::any_of(scope.begin(), scope.end(), [&](const std::string* item) {
            return std::find(elements->begin(), elements->end(), *item) != elements->end();
        });
        const bool reached =
            by_scope || std::any_of(patterns.begin(), patterns.end(), [&](const std::string* p) {
                // The same two tests as KnownFiles::reached_by, substring or wildcard. A change to
                // one must be made in the other too, or this result and the index would disagree.
                return path.find(*p) != std::string_view::npos || shell_glob::match(*p, path);
            });
        if (reached)
            entries.push_back({slug, std::string(type), rule_label(slug, rule)});
    });
    return entries;
}

std::vector<RuleEntry> FileToRules::of(std::string_view path) const {
    std::vector<RuleEntry> entries;
    // The stored numbers are positions in the rules list; the entries are copied out in the path's
    // stored order.
    if (const auto* ids = paths.find(path))
        for (const std::uint32_t id : *ids)
            entries.push_back(rules[id]);
    return entries;
}

std::vector<RuleEntry> lookup_rules_suffix(std::string_view filepath,
                                           const FileToRules& file_to_rules) {
    // Rules that share a slug are all returned on an exact hit; only the suffix step below drops
    // repeats.
    if (auto exact = file_to_rules.of(filepath); !exact.empty())
        return exact;
    std::vector<RuleEntry> collected;
    const auto entries = file_to_rules.paths.begin();
    // The tails belong to the paths table and must be asked with it, as the positions count its
    // entries. Unlike lookup_elements there is no directory step: a file that matches only a
    // directory key gets no rules here.
    for (const std::size_t at : file_to_rules.tails.ending_with(file_to_rules.paths, filepath)) {
        for (const std::uint32_t id : entries[static_cast<std::ptrdiff_t>(at)].second) {
            const RuleEntry& entry = file_to_rules.rules[id];
            // Compared by slug rather than by position, so of two rules with one slug in different
            // sections the first collected stays.
            const bool seen = std::any_of(collected.begin(), collected.end(),
                                          [&](const RuleEntry& r) { return r.slug == entry.slug; });
            if (!seen)
                collected.push_back(entry);
        }
    }
    return collected;
}

} // namespace korvid::state_index
