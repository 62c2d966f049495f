#include "korvid/platform/ignore_match/ignore_match.hpp"

namespace korvid::ignore_match {

namespace {

// Trailing spaces go unless escaped with a backslash, as git trims pattern lines.
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t end = line.size();
    std::optional<std::size_t> last_space;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (!last_space)
                last_space = i;
            continue;
        }
        if (line[i] == '\\') {
            ++i;
            if (i >= line.size())
                return line;
        }
        last_space.reset();
    }
    if (last_space)
        end = *last_space;
    return line.substr(0, end);
}

// A pattern with a "/" against a whole path, as git applies it: the literal text before the
// first wildcard is compared as text and only the rest goes to wildmatch. That is why, in
// git, a "**" right after a literal prefix ("foo**/bar") still crosses directories.
bool match_pathname(std::string_view glob, std::string_view path) {
    const auto literal = glob.find_first_of("*?[\\");
    if (literal == std::string_view::npos)
        return glob == path;
    if (path.substr(0, literal) != glob.substr(0, literal))
        return false;
    return wildmatch(glob.substr(literal), path.substr(literal), true);
}

} // namespace

std::optional<Matcher::Pattern> Matcher::parse(std::string_view line, bool* usable) {
    *usable = true;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.empty() || line.front() == '#')
        return std::nullopt;
    line = trim_trailing_spaces(line);
    Pattern pattern;
    if (!line.empty() && line.front() == '!') {
        pattern.negated = true;
        line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
        pattern.dir_only = true;
        line.remove_suffix(1);
    }
    pattern.basename_only = line.find('/') == std::string_view::npos;
    if (!line.empty() && line.front() == '/')
        line.remove_prefix(1);
    if (line.empty())
        return std::nullopt;
    if (!is_well_formed(line)) {
        *usable = false;
        return std::nullopt;
    }
    pattern.glob = std::string(line);
    return pattern;
}

Matcher::Matcher(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        bool usable = true;
        if (auto pattern = parse(line, &usable))
            patterns_.push_back(std::move(*pattern));
    }
}

std::optional<Matcher> Matcher::compile(const std::vector<std::string>& lines,
                                        std::string* bad_line) {
    Matcher matcher;
    for (const auto& line : lines) {
        bool usable = true;
        auto pattern = parse(line, &usable);
        if (!usable) {
            if (bad_line)
                *bad_line = line;
            return std::nullopt;
        }
        if (pattern)
            matcher.patterns_.push_back(std::move(*pattern));
    }
    return matcher;
}

int Matcher::verdict(std::string_view path, bool is_dir) const {
    const auto slash = path.rfind('/');
    const auto basename = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->dir_only && !is_dir)
            continue;
        const bool hit = it->basename_only ? wildmatch(it->glob, basename, false)
                                           : match_pathname(it->glob, path);
        if (hit)
            return it->negated ? -1 : 1;
    }
    return 0;
}

bool Matcher::is_ignored(std::string_view path, bool is_dir) const {
    while (path.size() >= 2 && path.substr(0, 2) == "./")
        path.remove_prefix(2);
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
        is_dir = true;
    }
    if (path.empty() || patterns_.empty())
        return false;
    // Nothing below an ignored directory can be taken back, as git never looks inside it.
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
        if (verdict(path.substr(0, slash), true) > 0)
            return true;
    }
    return verdict(path, is_dir) > 0;
}

} // namespace korvid::ignore_match
