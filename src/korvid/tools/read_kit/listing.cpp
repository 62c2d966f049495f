// The directory listing: the regular files inside the root that a glob pattern reaches from
// one directory, relative to the root and sorted.

#include "korvid/support/errors.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/read_kit/read_kit.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace korvid::read_kit {

namespace stdfs = std::filesystem;

namespace {

// A failure inside the listing; its text follows "Cannot list directory '<path>': ".
struct ListingError : RuntimeFailure {
    using RuntimeFailure::RuntimeFailure;
};

// An unclosed "[" counts as well; match_one() then reads it as a literal, so "a[b" still finds a
// file of that name.
bool has_wildcard(std::string_view component) {
    return component.find_first_of("*?[") != std::string_view::npos;
}

std::vector<std::string> pattern_components(std::string_view pattern) {
    if (pattern.empty())
        throw ListingError("Unacceptable pattern: ''");
    if (pattern.front() == '/')
        throw ListingError("Non-relative patterns are unsupported");
    std::vector<std::string> components;
    for (std::string_view part : text::split(pattern, "/")) {
        if (part.empty() || part == ".")
            continue;
        if (part != "**" && part.find("**") != std::string_view::npos)
            throw ListingError("Invalid pattern: '**' can only be an entire path component");
        components.emplace_back(part);
    }
    if (components.empty())
        throw ListingError("Unacceptable pattern: '" + std::string(pattern) + "'");
    return components;
}

std::string child(const std::string& dir, std::string_view name) {
    return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// Follows links, unlike the test in add_tree(), so a named or wildcard component can pass through
// a link to a directory.
bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a directory; none when permission to read it is denied.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) {
        // A directory that has vanished since it was found adds no names and the rest of the
        // listing goes on; any other error ends the whole listing.
        if (ec == std::errc::permission_denied || ec == std::errc::not_a_directory ||
            ec == std::errc::no_such_file_or_directory)
            return names;
        throw ListingError(ec.message());
    }
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        if (ec)
            throw ListingError(ec.message());
        names.push_back(it->path().filename().native());
    }
    // A failed increment turns the iterator into the end iterator, so the loop exits with ec still
    // set; without this check a listing cut short would look complete.
    if (ec)
        throw ListingError(ec.message());
    return names;
}

// dir and every directory below it; links to directories are not entered.
void add_tree(const std::string& dir, std::set<std::string>& out) {
    if (!out.insert(dir).second)
        return;
    for (const auto& name : entries_of(dir)) {
        std::string path = child(dir, name);
        struct stat st {};
        // lstat reports a link as a link, so one that points back to a parent cannot make the
        // recursion endless.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            add_tree(path, out);
    }
}

std::set<std::string> step(const std::set<std::string>& current, const std::string& component,
                           bool last) {
    std::set<std::string> next;
    for (const auto& dir : current) {
        if (component == "**") {
            add_tree(dir, next);
        } else if (has_wildcard(component)) {
            for (const auto& name : entries_of(dir)) {
                if (!detail::match_component(name, component))
                    continue;
                std::string path = child(dir, name);
                if (last || is_directory(path))
                    next.insert(std::move(path));
            }
        } else {
            std::string path = child(dir, component);
            struct stat st {};
            // The last name only has to exist, so a dangling link passes here; collect() drops it
            // when its stat fails.
            if (last ? ::lstat(path.c_str(), &st) == 0 : is_directory(path))
                next.insert(std::move(path));
        }
    }
    return next;
}

std::vector<std::string> collect(const stdfs::path& directory, const stdfs::path& root,
                                 std::string_view pattern) {
    std::vector<std::string> components = pattern_components(pattern);
    std::set<std::string> reached{directory.native()};
    for (std::size_t i = 0; i < components.size(); ++i)
        reached = step(reached, components[i], i + 1 == components.size());

    const std::string& prefix = root.native();
    std::vector<std::string> listed;
    for (const auto& match : reached) {
        struct stat st {};
        if (::stat(match.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // Links and ".." components can lead out of the root, so the resolved path is tested and
        // not just the spelling that matched.
        path_guard::Resolved real = path_guard::resolve(match);
        if (!real.ok() || !path_guard::is_within(real.path, root))
            continue;
        // Relative to the root as the match was reached, ".." components kept.
        std::size_t cut = prefix == "/" ? 1 : prefix.size() + 1;
        // With root "/repo" cut is 6, and "/repo/src/a.cpp" becomes "src/a.cpp"; with root "/"
        // only the leading slash goes. The cut makes sense only for a spelling that itself starts
        // with the root.
        if (match.size() <= cut || !path_guard::is_within(stdfs::path(match), root))
            continue;
        listed.push_back(text::decode_utf8_replace(std::string_view(match).substr(cut)));
    }
    // The set was ordered by raw bytes; decoding can change a name that is not valid UTF-8, so the
    // order is made again on the final text.
    std::sort(listed.begin(), listed.end());
    return listed;
}

} // namespace

ToolResult list_files(std::string_view path, const stdfs::path& repo_root,
                      std::string_view pattern) {
    const std::string shown(path);
    const path_guard::Located target = path_guard::locate(path, repo_root);
    if (target.refused())
        return ToolResult::fail(target.refusal);
    if (target.missing())
        return ToolResult::fail("Directory not found: " + shown);
    if (target.error_number != 0)
        return ToolResult::fail("Cannot list directory '" + shown +
                                "': " + std::strerror(target.error_number));
    if (!S_ISDIR(target.info.st_mode))
        return ToolResult::fail("Not a directory: " + shown);
    try {
        path_guard::Resolved root = path_guard::resolve(repo_root.native());
        if (!root.ok())
            throw ListingError(root.error);
        json::Json data = json::Json::array();
        for (auto& entry : collect(target.path, root.path, pattern))
            data.push_back(std::move(entry));
        return ToolResult::ok(std::move(data));
    } catch (const std::exception& e) {
        return ToolResult::fail("Cannot list directory '" + shown + "': " + e.what());
    }
}

namespace detail {

namespace {

// Matches one pattern element that is not `*` against the character c; `p` moves past it.
// Sets are `[...]` and `[!...]` with ranges; an unclosed `[` is a literal.
bool match_one(const std::u32string& pattern, std::size_t& p, char32_t c) {
    if (pattern[p] == U'?') {
        ++p;
        return true;
    }
    if (pattern[p] == U'[') {
        std::size_t q = p + 1;
        bool negate = q < pattern.size() && pattern[q] == U'!';
        if (negate)
            ++q;
        // A "]" right after the opening or the "!" is a member, not the end: "[]a]" matches "]" or
        // "a".
        std::size_t close = q < pattern.size() && pattern[q] == U']' ? q + 1 : q;
        while (close < pattern.size() && pattern[close] != U']')
            ++close;
        if (close < pattern.size()) {
            bool hit = false;
            for (std::size_t k = q; k < close; ++k) {
                // A range needs a character on both sides of the "-", so in "[a-]" the dash is a
                // literal. For "[a-c]" k passes three characters, two here and one in the loop
                // header.
                if (k + 2 < close && pattern[k + 1] == U'-') {
                    hit = hit || (pattern[k] <= c && c <= pattern[k + 2]);
                    k += 2;
                } else {
                    hit = hit || pattern[k] == c;
                }
            }
            p = close + 1;
            return hit != negate;
        }
    }
    return pattern[p++] == c;
}

// Glob matching (`*`, `?`, `[...]`) over code points, backtracking only to the last `*`
// (linear in practice).
bool match_points(const std::u32string& name, const std::u32string& pattern) {
    // `star` is the pattern position just after the last `*`, or npos before one is seen; `resume`
    // is the name position up to which that `*` has absorbed characters.
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t star = std::u32string::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        // Tested before match_one(), which would take `*` as a literal.
        if (p < pattern.size() && pattern[p] == U'*') {
            star = ++p;
            resume = n;
            continue;
        }
        std::size_t q = p;
        if (p < pattern.size() && match_one(pattern, q, name[n])) {
            p = q;
            ++n;
            continue;
        }
        if (star == std::u32string::npos)
            return false;
        // The last `*` absorbs one more character and matching restarts behind it. For "*b" on
        // "abcb", the "b" at index 1 leaves "c" unmatched, and the retry that reaches index 3
        // succeeds.
        p = star;
        n = ++resume;
    }
    // With the name used up, only `*` can match nothing; any other element left over means no
    // match.
    while (p < pattern.size() && pattern[p] == U'*')
        ++p;
    return p == pattern.size();
}

std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();)
        out.push_back(text::next_code_point(text, pos));
    return out;
}

} // namespace

bool match_component(std::string_view name, std::string_view pattern) {
    return match_points(code_points(name), code_points(pattern));
}

} // namespace detail

} // namespace korvid::read_kit
