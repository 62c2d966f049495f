// The file paths a markdown plan names.
//
// A path is a stem and a listed extension ending at a word boundary, where the stem is
// either a run of word characters, ".", "/" and "-" holding a "/" with at least one
// character on each side, or a run of word characters, "." and "-"; the "/" form is tried
// first. Matches are found left to right without overlap, each as a backtracking search
// would find it: at one start, the "/" form takes the rightmost extension of its run that
// has a "/" before it, else the plain form takes the rightmost extension of its own run.
// Both answers depend only on the run a start lies in, so a scanner that knows, for every
// position, its run's last extension and the next "/" finds each match in constant time: a
// long run of path characters without an extension costs one pass, where backtracking
// would cost a pass per start.

#include "korvid/services/state_index/state_index.hpp"

#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace korvid::state_index {

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// Removes every `scheme` followed by a run of characters that are not white space.
std::string remove_links(std::string_view text, std::initializer_list<std::string_view> schemes) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t after = NONE;
        for (const auto scheme : schemes)
            if (text.substr(pos).starts_with(scheme)) {
                after = pos + scheme.size();
                break;
            }
        if (after != NONE && after < text.size()) {
            std::size_t end = after;
            while (end < text.size()) {
                std::size_t next = end;
                if (text::is_space(text::next_code_point(text, next)))
                    break;
                end = next;
            }
            if (end > after) {
                pos = end;
                continue;
            }
        }
        out += text[pos++];
    }
    return out;
}

enum : std::uint8_t { WORD = 1, PATH_CHAR = 2, NAME_CHAR = 4 };

} // namespace

namespace detail {

std::vector<std::string> plan_path_matches(std::string_view text) {
    // Code points: where each starts, and its classes.
    std::vector<std::size_t> at;
    std::vector<std::uint8_t> cls;
    for (std::size_t pos = 0; pos < text.size();) {
        at.push_back(pos);
        const char32_t cp = text::next_code_point(text, pos);
        std::uint8_t c = 0;
        if (text::is_word_char(cp))
            c = WORD | PATH_CHAR | NAME_CHAR;
        else if (cp == '.' || cp == '-')
            c = PATH_CHAR | NAME_CHAR;
        else if (cp == '/')
            c = PATH_CHAR;
        cls.push_back(c);
    }
    const std::size_t n = at.size();
    at.push_back(text.size());

    // The extension that starts at each position and ends at a word boundary (the first in
    // list order), as its length; 0 for none. Extensions are ASCII: one code point per byte.
    std::vector<std::uint8_t> ext(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (text[at[i]] != '.')
            continue;
        for (const auto e : FILE_EXTENSIONS) {
            if (!text.substr(at[i]).starts_with(e))
                continue;
            const std::size_t end = i + e.size();
            if (end == n || !(cls[end] & WORD)) {
                ext[i] = static_cast<std::uint8_t>(e.size());
                break;
            }
        }
    }

    // For each position: the last extension start of its path run and of its name run, and
    // the next "/" at or after it.
    std::vector<std::size_t> last_path(n + 1, NONE), last_name(n + 1, NONE),
        next_slash(n + 1, NONE);
    for (std::size_t i = n; i-- > 0;) {
        next_slash[i] = text[at[i]] == '/' ? i : next_slash[i + 1];
        const bool path_goes_on = i + 1 < n && (cls[i + 1] & PATH_CHAR);
        const bool name_goes_on = i + 1 < n && (cls[i + 1] & NAME_CHAR);
        const std::size_t here = ext[i] ? i : NONE;
        if (cls[i] & PATH_CHAR)
            last_path[i] = path_goes_on && last_path[i + 1] != NONE ? last_path[i + 1] : here;
        if (cls[i] & NAME_CHAR)
            last_name[i] = name_goes_on && last_name[i + 1] != NONE ? last_name[i + 1] : here;
    }

    std::vector<std::string> matches;
    std::size_t i = 0;
    while (i < n) {
        std::size_t stem_end = NONE;
        if (cls[i] & PATH_CHAR) {
            const std::size_t k = last_path[i];
            const std::size_t slash = next_slash[i + 1];
            if (k != NONE && slash != NONE && slash + 1 < k)
                stem_end = k;
        }
        if (stem_end == NONE && (cls[i] & NAME_CHAR)) {
            const std::size_t k = last_name[i];
            if (k != NONE && k > i)
                stem_end = k;
        }
        if (stem_end == NONE) {
            ++i;
            continue;
        }
        const std::size_t end = stem_end + ext[stem_end];
        matches.emplace_back(text.substr(at[i], at[end] - at[i]));
        i = end;
    }
    return matches;
}

std::vector<std::string> deduplicate_paths(const std::set<std::string>& paths) {
    std::vector<const std::string*> longest_first;
    for (const auto& path : paths)
        longest_first.push_back(&path);
    std::stable_sort(
        longest_first.begin(), longest_first.end(),
        [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    // Every kept path and every tail of one after a "/": what a later path may not be.
    std::unordered_set<std::string_view> covered;
    std::vector<std::string> kept;
    for (const std::string* path : longest_first) {
        if (covered.contains(*path))
            continue;
        kept.push_back(*path);
        const std::string_view view(*path);
        covered.insert(view);
        for (std::size_t slash = view.find('/'); slash != std::string_view::npos;
             slash = view.find('/', slash + 1))
            covered.insert(view.substr(slash + 1));
    }
    std::sort(kept.begin(), kept.end());
    return kept;
}

} // namespace detail

std::vector<std::string> extract_file_paths_from_plan(std::string_view content) {
    if (content.empty())
        return {};
    std::string text = remove_links(content, {"https://", "http://"});
    text = remove_links(text, {"ftp://"});
    text = remove_links(text, {"file://"});
    std::set<std::string> found;
    for (const auto& match : detail::plan_path_matches(text)) {
        const auto start = match.find_first_not_of("./");
        if (start == std::string::npos)
            continue;
        std::string path = match.substr(start);
        if (path.find_first_of("/.") != std::string::npos)
            found.insert(std::move(path));
    }
    return detail::deduplicate_paths(found);
}

} // namespace korvid::state_index
