/*
 * Decides which repository paths the tools may touch and sets up the state those decisions rest
 * on. The constructor resolves the root first, since the prefix, the platform directory and the
 * ignore rules are all derived from it. A path the agent sends goes through resolve_path, which
 * follows links and throws for one that leaves the root; relative then cuts off the root's prefix,
 * and excluded tests what remains against the deny table and the ignore rules. The deny table and
 * the binary test are free functions that need no executor.
 */
#include "korvid/bootstrap/tool_executor/tool_executor.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace korvid::tool_executor {

namespace stdfs = std::filesystem;

namespace {

// Whole names and name endings, compared in lower case; `.env.` with a tail is matched apart.
constexpr std::array<std::string_view, 14> DENIED_NAMES = {
    ".git",      ".ssh",     ".gnupg",     ".aws",   ".env",   "id_rsa",
    "id_dsa",    "id_ecdsa", "id_ed25519", ".netrc", ".npmrc", ".git-credentials",
    ".htpasswd", ".pypirc"};
constexpr std::array<std::string_view, 6> DENIED_SUFFIXES = {".pem", ".key", ".p12",
                                                             ".pfx", ".jks", ".keystore"};

// Folds only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

} // namespace

bool is_denied_name(std::string_view name) {
    if (name.empty())
        return false;
    const std::string lower = ascii_lower(name);
    // `.env.local`, `.env.production`: an environment file with a suffix.
    if (lower.compare(0, 5, ".env.") == 0)
        return true;
    if (std::find(DENIED_NAMES.begin(), DENIED_NAMES.end(), lower) != DENIED_NAMES.end())
        return true;
    // Endings are tested on the lowered name, so "Server.PEM" is denied through ".pem".
    return std::any_of(DENIED_SUFFIXES.begin(), DENIED_SUFFIXES.end(),
                       [&](std::string_view suffix) { return text::ends_with(lower, suffix); });
}

bool is_denied_path(std::string_view path) {
    std::size_t start = 0;
    // For "a/.ssh/id" the loop tests "a", then ".ssh", and stops there. The last component has no
    // slash after it: end becomes the path's size, start goes one past it, and the loop ends.
    // Empty components, from a leading or doubled slash, are not denied.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (is_denied_name(path.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

bool is_binary(const stdfs::path& path, std::size_t sample_size) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO, which the
    // type test below then turns away.
    fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return true;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return true;
    std::string sample;
    if (fd::read_all(file.get(), sample, sample_size) != 0)
        return true;
    return sample.find('\0') != std::string::npos;
}

std::size_t count_tokens_estimate(std::string_view text) {
    // 43 code points give 10; a text of three or fewer gives 0.
    return text::length(text) / 4;
}

std::optional<ignore_match::Matcher> load_ignore_spec(const stdfs::path& repo_root) {
    std::vector<std::string> lines;
    for (const char* name : {".gitignore", ".korvidignore"}) {
        auto content = fs::read_file(repo_root / name);
        if (!content || !text::is_valid_utf8(*content))
            continue;
        for (std::string_view line : text::splitlines(*content))
            lines.emplace_back(line);
    }
    if (lines.empty())
        return std::nullopt;
    // Without a matcher is_ignored answers false for every path, and only the deny table still
    // holds files back.
    return ignore_match::Matcher::compile(lines);
}

BootstrapToolExecutor::BootstrapToolExecutor(const stdfs::path& repo_root) {
    auto resolved = path_guard::resolve(repo_root.native());
    if (!resolved.ok())
        throw stdfs::filesystem_error("cannot resolve the repository root", repo_root,
                                      std::make_error_code(std::errc::invalid_argument));
    repo_root_ = resolved.path;
    root_basename_ = repo_root_.filename().string();
    // The closing slash keeps a sibling from passing as inside: with the root "/srv/app",
    // "/srv/app2/x" does not start with "/srv/app/".
    repo_prefix_ = repo_root_.native() + "/";
    cache_dir_ = paths::platform_dir(repo_root_);
    auto cache = path_guard::resolve(cache_dir_.native());
    cache_dir_inside_ = cache.ok() && text::starts_with(cache.path.native(), repo_prefix_);
    if (cache_dir_inside_) {
        // The directory is made at its resolved location, the one just compared with the prefix,
        // not at the path that may still run through links.
        if (auto made = fs::make_dirs(cache.path); !made)
            throw stdfs::filesystem_error(made.error().doing, cache_dir_,
                                          made.error().error_code());
    }
    ignore_spec_ = load_ignore_spec(repo_root_);
}

bool BootstrapToolExecutor::should_prune_dir(std::string_view dirname) {
    return std::find(ALWAYS_PRUNE_DIRS.begin(), ALWAYS_PRUNE_DIRS.end(), dirname) !=
           ALWAYS_PRUNE_DIRS.end();
}

bool BootstrapToolExecutor::is_ignored(std::string_view rel_path) const {
    return ignore_spec_ && ignore_spec_->is_ignored(rel_path);
}

stdfs::path BootstrapToolExecutor::resolve_path(std::string_view relative_path) const {
    std::string path(relative_path);
    if (path.find('\0') != std::string::npos)
        throw ValueError("embedded null byte");
    // The agent often names paths from the top of the tree it was sent, the repository
    // folder's own name first; that name is dropped when only the path without it exists.
    std::vector<std::string> parts;
    for (std::string_view part : text::split(path, "/"))
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
    // The split drops the leading slash, so it is put back as a part of its own; an absolute path
    // then does not lose its first folder to the name test below.
    if (!path.empty() && path.front() == '/')
        parts.insert(parts.begin(), "/");
    if (!parts.empty() && parts.front() == root_basename_) {
        std::string stripped = parts.size() > 1 ? parts[1] : ".";
        for (std::size_t i = 2; i < parts.size(); ++i)
            stripped.append("/").append(parts[i]);
        // With the root "/srv/app", "app/src/x" becomes "src/x" only if "/srv/app/app/src/x" is
        // absent and "/srv/app/src/x" is present. When both or neither exist, the path stays as
        // given.
        const bool full_exists = fs::present(repo_root_ / path);
        const bool stripped_exists =
            fs::present(stripped == "." ? repo_root_ : repo_root_ / stripped);
        if (!full_exists && stripped_exists)
            path = stripped;
    }
    if (path == ".")
        return repo_root_;
    auto resolved = path_guard::resolve_from(repo_root_, path);
    if (!resolved.ok())
        throw ValueError(resolved.error);
    // The root has no closing slash and so fails the prefix test; it is compared apart.
    if (resolved.path != repo_root_ && !text::starts_with(resolved.path.native(), repo_prefix_))
        throw ValueError("Path traversal rejected: " + path);
    return resolved.path;
}

std::string BootstrapToolExecutor::relative(const stdfs::path& resolved) const {
    const std::string& text = resolved.native();
    // Expects a path already known to lie in the root, as only the length is looked at here. With
    // the prefix "/srv/app/", "/srv/app/src/a" gives "src/a", and the root itself, one character
    // shorter than the prefix, gives an empty text.
    if (text.size() <= repo_prefix_.size())
        return {};
    return text.substr(repo_prefix_.size());
}

bool BootstrapToolExecutor::excluded(std::string_view given, const stdfs::path& resolved) const {
    const std::string rel = relative(resolved);
    if (is_denied_path(rel) || is_ignored(rel))
        return true;
    // The path as asked for counts too: a name in the deny table is refused even where it
    // leads somewhere harmless.
    std::string asked(given);
    if (!asked.empty() && asked.front() == '/') {
        if (!text::starts_with(asked, repo_prefix_))
            return false;
        asked.erase(0, repo_prefix_.size());
    }
    return is_denied_path(asked);
}

} // namespace korvid::tool_executor
