// Element dot paths through the state document, display names, parents and trees; the
// element records of the whole document; suggestions for files the map does not cover.

#include "korvid/services/state_index/state_index.hpp"

#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace korvid::state_index {

namespace {

// Tolerates hand-edited state: a missing or wrongly typed field leaves the record's default, and
// facts that are not strings are dropped one by one. The caller must pass an object.
ElementRecord element_record(const Json& entry) {
    ElementRecord record;
    if (const auto found = entry.find("description"); found != entry.end() && found->is_string())
        record.description = found->get<std::string>();
    if (const auto found = entry.find("facts"); found != entry.end() && found->is_array())
        for (const auto& fact : *found)
            if (fact.is_string())
                record.facts.push_back(fact.get<std::string>());
    return record;
}

// The directory of a path: the text before its last "/"; absent at the top level.
std::optional<std::string_view> directory_of(std::string_view path) {
    // "src/a.cpp" gives "src" and "a.cpp" gives nothing, while "/a.cpp" gives an empty but present
    // directory.
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    return path.substr(0, slash);
}

} // namespace

// Walks one object level per dot-separated part, so a key that itself contains a dot cannot be
// reached. The result points into `data` and is valid only while that document lives unchanged. A
// null value at the end of the path reads the same as a missing one.
const Json* resolve_dot_path(const Json& data, std::string_view path) {
    const Json* current = &data;
    for (const auto part : text::split(path, ".")) {
        if (!current->is_object())
            return nullptr;
        const auto found = current->find(part);
        if (found == current->end())
            return nullptr;
        current = &*found;
    }
    return current->is_null() ? nullptr : current;
}

// Uses only the last segment: "modules.rate-limit_store" becomes "rate limit store" before title
// casing. The state document is not consulted.
std::string get_element_display_name(std::string_view dot_path, const Json* /*state_data*/) {
    const auto dot = dot_path.rfind('.');
    const std::string_view last =
        dot == std::string_view::npos ? dot_path : dot_path.substr(dot + 1);
    std::string spaced(last);
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    return text::title(spaced);
}

// The stored parent is a bare slug, taken to be a sibling in the same section: for "modules.store"
// with parent "auth" the result is "modules.auth". Nothing here checks that this element exists.
std::optional<std::string> get_element_parent(std::string_view dot_path, const Json* state_data) {
    if (state_data == nullptr || json::is_falsy(*state_data))
        return std::nullopt;
    const auto parts = text::split(dot_path, ".");
    if (parts.size() < 2)
        return std::nullopt;
    const Json* entry = resolve_dot_path(*state_data, dot_path);
    if (entry == nullptr || !entry->is_object())
        return std::nullopt;
    const auto parent = entry->find("parent");
    if (parent == entry->end() || !parent->is_string())
        return std::nullopt;
    const auto& slug = parent->get_ref<const std::string&>();
    // The text "null" counts as no parent, just like an empty slug.
    if (slug.empty() || slug == "null")
        return std::nullopt;
    return std::string(dot_path.substr(0, dot_path.rfind('.'))) + "." + slug;
}

// Returns each element with its depth, parents directly before their subtrees and siblings in name
// order. Given m.c, m.b (parent a) and m.a, the result is m.a at 0, m.b at 1, m.c at 0.
std::vector<std::pair<std::string, int>>
build_element_tree(const std::vector<std::string>& dot_paths, const Json* state_data) {
    std::vector<std::pair<std::string, int>> result;
    if (dot_paths.empty())
        return result;
    const std::set<std::string> members(dot_paths.begin(), dot_paths.end());
    // Parent (absent for the roots) -> children, each list sorted.
    std::map<std::optional<std::string>, std::vector<std::string>> children;
    for (const auto& dot_path : dot_paths) {
        auto parent = get_element_parent(dot_path, state_data);
        // A parent outside the requested set would never be visited, and its children would vanish
        // with it; they are listed as roots instead.
        if (parent && !members.contains(*parent))
            parent.reset();
        children[parent].push_back(dot_path);
    }
    for (auto& [parent, list] : children)
        std::sort(list.begin(), list.end());
    // Depth-first, by an explicit stack: a long chain of parents must not exhaust ours.
    std::vector<std::pair<const std::string*, int>> stack;
    // Pushes siblings in reverse so that the smallest name is popped first. The stack holds
    // pointers into the lists in `children`, so the map must not change once the walk has begun.
    const auto push_children = [&](const std::optional<std::string>& node, int depth) {
        const auto found = children.find(node);
        if (found == children.end())
            return;
        for (auto it = found->second.rbegin(); it != found->second.rend(); ++it)
            stack.emplace_back(&*it, depth);
    };
    push_children(std::nullopt, 0);
    while (!stack.empty()) {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        result.emplace_back(*node, depth);
        push_children(*node, depth + 1);
    }
    return result;
}

// Keys are full dot paths that resolve_dot_path can follow back to the entry, provided the slug
// has no dot. Entries that are not objects are skipped, and data model entities come after the
// other sections.
ord_map::OrderedMap<ElementRecord> collect_state_elements(const Json& state_data) {
    ord_map::OrderedMap<ElementRecord> result;
    if (!state_data.is_object())
        return result;
    for (const auto section : SIMILARITY_CATEGORIES) {
        const auto found = state_data.find(section);
        if (found == state_data.end() || !found->is_object())
            continue;
        for (const auto& [slug, entry] : found->items())
            if (entry.is_object())
                result.insert_or_assign(std::string(section) + "." + slug, element_record(entry));
    }
    const auto model = state_data.find("data_model");
    if (model == state_data.end() || !model->is_object())
        return result;
    const auto entities = model->find("entities");
    if (entities == model->end() || !entities->is_object())
        return result;
    for (const auto& [name, entity] : entities->items())
        if (entity.is_object())
            result.insert_or_assign("data_model.entities." + name, element_record(entity));
    return result;
}

// Suggests, for each unmapped file, the elements already mapped to files in exactly the same
// directory; parent directories are not tried. A file without such neighbours goes to `remaining`,
// and so does a file at the top level, which has no directory to compare.
Suggestions suggest_elements_for_unmapped(const std::set<std::string>& unmapped,
                                          const FileToElements& file_to_elements) {
    Suggestions out;
    if (unmapped.empty() || file_to_elements.empty()) {
        out.remaining = unmapped;
        return out;
    }
    // Directory -> element -> how many mapped entries of that directory name it.
    ord_map::OrderedMap<ord_map::OrderedMap<std::size_t>> census;
    for (const auto& [path, dot_paths] : file_to_elements) {
        const auto dir = directory_of(path);
        if (!dir)
            continue;
        // Creates the directory's entry even when the path names no elements, which is why an
        // empty tally is checked for below as well as a missing one.
        auto& counts = census[*dir];
        for (const auto& dot_path : dot_paths)
            ++counts[dot_path];
    }
    for (const auto& file : unmapped) {
        const ord_map::OrderedMap<std::size_t>* counts = nullptr;
        if (const auto dir = directory_of(file))
            counts = census.find(*dir);
        if (counts == nullptr || counts->empty()) {
            out.remaining.insert(file);
            continue;
        }
        // With few enough elements in the directory the file is suggested for every one of them;
        // beyond the limit only a single element gets it.
        if (counts->size() <= MAX_DIR_ELEMENTS) {
            for (const auto& [dot_path, count] : *counts)
                out.suggested[dot_path].push_back(file);
            continue;
        }
        // The dominant element: the highest count, the earliest among equals.
        auto best = counts->begin();
        // The strict comparison keeps the earlier element on a tie: counts of 2, 3 and 3 select
        // the second.
        for (auto it = counts->begin(); it != counts->end(); ++it)
            if (it->second > best->second)
                best = it;
        out.suggested[best->first].push_back(file);
    }
    for (auto& [dot_path, files] : out.suggested)
        std::sort(files.begin(), files.end());
    return out;
}

} // namespace korvid::state_index
