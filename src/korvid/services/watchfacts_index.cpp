// The reverse indexes: file to elements from the code-evidence map, file to rules from the
// rules document, and the lookups of one file in each.

#include "korvid/services/watchfacts.hpp"

#include "korvid/services/stash.hpp"
#include "korvid/support/text.hpp"
#include "korvid/utils/shellglob.hpp"

#include <unordered_map>

namespace korvid::watchfacts {

namespace {

// The path an evidence entry names, or nullptr.
const std::string* evidence_path(const Json& entry) {
    // An entry is either the path itself as a string or an object holding it under "file". The
    // pointer returned leads into the entry, so it is good only as long as the map data lives
    // unchanged.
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
    for (const auto& dot_path : dot_paths)
        if (std::find(matched.begin(), matched.end(), dot_path) == matched.end())
            matched.push_back(dot_path);
}

// The rule's label: its description, else its title, else its slug; cut to the limit.
std::string rule_label(std::string_view slug, const Json& rule) {
    // The slug stands unless a key below supplies something better; a falsy description does not
    // block the title.
    std::string label(slug);
    for (const char* key : {"description", "title"}) {
        const auto found = rule.find(key);
        if (found == rule.end() || json::is_falsy(*found))
            continue;
        label = found->is_string() ? found->get<std::string>() : json::text_form(*found);
        break;
    }
    // Three places are given up to the dots so that they count toward the limit: with a limit of
    // 80, 77 would be kept.
    if (text::length(label) > RULE_LABEL_LIMIT)
        label = std::string(text::prefix(label, RULE_LABEL_LIMIT - 3)) + "...";
    return label;
}

// Whether a rule pattern reaches a known path: as a shell-style wildcard over the whole path,
// or as a plain substring.
bool pattern_reaches(std::string_view pattern, std::string_view path) {
    return path.find(pattern) != std::string_view::npos || shellglob::match(pattern, path);
}

} // namespace

std::optional<Json> load_yaml_safe(const stdfs::path& path) {
    return stash::load_yaml_mapping(path);
}

FileToElements build_file_to_elements(const Json& map_data) {
    FileToElements index;
    if (!map_data.is_object())
        return index;
    for (const auto& [dot_path, entries] : map_data.items()) {
        // These keys sit beside the elements in the map but are not indexed as elements.
        if (dot_path == "metadata" || dot_path.find(".relationships.") != std::string::npos)
            continue;
        if (!entries.is_array())
            continue;
        // An element that cites the same file in two entries is listed twice under that file;
        // build_file_to_rules and append_once both cope with the repeat.
        for (const auto& entry : entries)
            if (const std::string* path = evidence_path(entry))
                index[*path].push_back(dot_path);
    }
    return index;
}

// Three attempts, from narrow to wide, and the first that finds anything ends the search: the
// exact key, keys that end in the given path, then folder keys that contain it. Results of
// different attempts are never mixed.
std::vector<std::string> lookup_elements(std::string_view filepath,
                                         const FileToElements& file_to_elements) {
    if (const auto* exact = file_to_elements.find(filepath); exact && !exact->empty())
        return *exact;
    std::vector<std::string> matched;
    // The slash makes the match start at a path component: "a.py" finds "src/a.py" but not
    // "src/data.py".
    const std::string suffix = "/" + std::string(filepath);
    for (const auto& [key, dot_paths] : file_to_elements)
        if (text::ends_with(key, suffix))
            append_once(matched, dot_paths);
    if (!matched.empty())
        return matched;
    // A key counts as a folder only if it ends in a slash: "src/" covers "src/a.py", whereas a key
    // "src/a" does not claim "src/ab.py".
    for (const auto& [key, dot_paths] : file_to_elements)
        if (text::ends_with(key, "/") && text::starts_with(filepath, key))
            append_once(matched, dot_paths);
    return matched;
}

Json to_json(const RuleEntry& rule) {
    Json out = Json::object();
    out["slug"] = rule.slug;
    out["type"] = rule.type;
    out["label"] = rule.label;
    return out;
}

// Only files already in the element index can receive rules; a pattern that matches none of them
// leaves no trace. Each file's entries follow the order of RULE_SECTIONS, then that of the rules
// within a section.
FileToRules build_file_to_rules(const Json& rules_data, const FileToElements& file_to_elements) {
    FileToRules index;
    if (!rules_data.is_object())
        return index;
    // Known files by position, and each element's files as positions, in index order.
    std::vector<const std::string*> known;
    std::unordered_map<std::string, std::vector<std::size_t>> files_of;
    for (const auto& [path, dot_paths] : file_to_elements) {
        for (const auto& dot_path : dot_paths) {
            auto& files = files_of[dot_path];
            // Files are visited by rising position, so a repeat of the current one can only be the
            // last element. If file 4 lists an element twice, the second pass finds 4 at the back
            // and adds nothing.
            if (files.empty() || files.back() != known.size())
                files.push_back(known.size());
        }
        // Must follow the loop above, which uses known.size() as the position of the current file.
        // The pointers are to keys of file_to_elements, which stays unchanged throughout.
        known.push_back(&path);
    }

    // One flag per known file, shared by scope and patterns, so a rule that reaches a file both
    // ways is still entered there once.
    std::vector<char> reached(known.size());
    for (const auto& [section, type] : RULE_SECTIONS) {
        const auto rules = rules_data.find(section);
        if (rules == rules_data.end() || !rules->is_object())
            continue;
        for (const auto& [slug, rule] : rules->items()) {
            if (!rule.is_object())
                continue;
            // The flags are reused between rules; without the reset a rule would inherit the files
            // of the one before.
            std::fill(reached.begin(), reached.end(), 0);
            // Scope items name elements by their exact dot path and reach every file that gives
            // evidence for them; an unknown name is ignored.
            if (const auto scope = rule.find("scope"); scope != rule.end() && scope->is_array())
                for (const auto& item : *scope) {
                    if (!item.is_string())
                        continue;
                    if (const auto files = files_of.find(item.get<std::string>());
                        files != files_of.end())
                        for (const std::size_t at : files->second)
                            reached[at] = 1;
                }
            if (const auto patterns = rule.find("applicable_files");
                patterns != rule.end() && patterns->is_array())
                for (const auto& item : *patterns) {
                    if (!item.is_string() || item.get_ref<const std::string&>().empty())
                        continue;
                    const auto& pattern = item.get_ref<const std::string&>();
                    // Every pattern is tried against every known file, except those this rule has
                    // already reached.
                    for (std::size_t at = 0; at < known.size(); ++at)
                        if (!reached[at] && pattern_reaches(pattern, *known[at]))
                            reached[at] = 1;
                }
            const RuleEntry entry{slug, std::string(type), rule_label(slug, rule)};
            for (std::size_t at = 0; at < known.size(); ++at)
                if (reached[at])
                    index[*known[at]].push_back(entry);
        }
    }
    return index;
}

// Like lookup_elements, but without the folder attempt. An exact hit is returned as stored; only
// the suffix search merges several files.
std::vector<RuleEntry> lookup_rules_suffix(std::string_view filepath,
                                           const FileToRules& file_to_rules) {
    if (const auto* exact = file_to_rules.find(filepath); exact && !exact->empty())
        return *exact;
    std::vector<RuleEntry> collected;
    const std::string suffix = "/" + std::string(filepath);
    for (const auto& [key, entries] : file_to_rules) {
        if (!text::ends_with(key, suffix))
            continue;
        for (const auto& entry : entries) {
            // A rule is told apart by its slug alone, so the first entry wins even where a later
            // one has another type.
            const bool seen = std::any_of(collected.begin(), collected.end(),
                                          [&](const RuleEntry& r) { return r.slug == entry.slug; });
            if (!seen)
                collected.push_back(entry);
        }
    }
    return collected;
}

} // namespace korvid::watchfacts
