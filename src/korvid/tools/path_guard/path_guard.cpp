/*
 * Confines paths to a repository root and reads files as UTF-8 text with LF line ends. A path is
 * first resolved with its links followed and compared with the resolved root; the file system can
 * change after that, so open_confined checks again on the descriptor it has opened. The two
 * functions that read by path alone do no confinement, so a caller holding an outside path
 * resolves it first. Failures travel back as values: a refusal text, an errno, a status or an
 * absent result.
 */
#include "korvid/tools/path_guard/path_guard.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvid::path_guard {

namespace {

const log::Logger& logger() {
    return log::get("korvid_gatekit.tools.pathguard");
}

} // namespace

namespace stdfs = std::filesystem;

namespace {

std::string text_of(const stdfs::path& path) {
    return path.native();
}

// The message must not be empty: SafePath::ok() tests nothing but the error text.
SafePath refuse(std::string message) {
    return SafePath{{}, std::move(message)};
}

} // namespace

SafePath resolve_safe_path(std::string_view path, const stdfs::path& repo_root) {
    const std::string shown(path);
    auto invalid = [&](const std::string& why) {
        return refuse("Error: Invalid path '" + shown + "': " + why);
    };
    Resolved root = resolve(text_of(repo_root));
    if (!root.ok())
        return invalid(root.error);
    if (!path.empty() && path.front() == '/') {
        Resolved target = resolve(path);
        if (!target.ok())
            return invalid(target.error);
        if (!is_within(target.path, root.path))
            return refuse("Error: Absolute path outside repository: " + shown);
        return SafePath{target.path, {}};
    }
    if (path.find('\0') != std::string_view::npos)
        return invalid("embedded null byte");
    // Joined first and resolved after, so ".." and links are judged by where they end: with root
    // /repo, "../repo2/x" resolves to /repo2/x and is refused below.
    Resolved target = resolve(root.path.native() + "/" + shown);
    if (!target.ok())
        return invalid(target.error);
    if (!is_within(target.path, root.path))
        return refuse("Error: Path outside repository: " + shown);
    return SafePath{target.path, {}};
}

// ENOTDIR counts too: "a.txt/b" gives it when a.txt is a plain file, and nothing exists there
// either.
bool Located::missing() const noexcept {
    return error_number == ENOENT || error_number == ENOTDIR;
}

// Callers test refused() first: a refusal leaves path empty and error_number 0, so missing() is
// false for it.
Located locate(std::string_view path, const stdfs::path& repo_root) {
    Located located;
    SafePath safe = resolve_safe_path(path, repo_root);
    if (!safe.ok()) {
        located.refusal = text::replace_all(safe.error, "Error: ", "");
        return located;
    }
    located.path = std::move(safe.path);
    if (::stat(located.path.c_str(), &located.info) != 0)
        located.error_number = errno;
    return located;
}

namespace {

// Where the descriptor really points, through procfs; absent when procfs is not there.
std::optional<std::string> descriptor_path(int fd) {
    std::error_code ec;
    stdfs::path target = stdfs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec)
        return std::nullopt;
    return target.native();
}

// Inode numbers are unique only within one file system, so the device must match as well.
bool same_object(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Without procfs: the path resolved now must lie inside and name the very object opened.
bool fallback_within(const stdfs::path& target, const stdfs::path& root,
                     const struct stat& opened) {
    char buffer[PATH_MAX];
    if (::realpath(target.c_str(), buffer) == nullptr)
        return false;
    struct stat now {};
    // The order matters: stat fills `now` before same_object reads it.
    return is_within(stdfs::path(buffer), root) && ::stat(buffer, &now) == 0 &&
           same_object(now, opened);
}

} // namespace

ConfinedFile open_confined(const stdfs::path& target, const stdfs::path& resolved_root,
                           bool directory) {
    ConfinedFile result;
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer; O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    if (directory)
        flags |= O_DIRECTORY;
    int fd = ::open(target.c_str(), flags);
    if (fd < 0) {
        result.error_number = errno;
        // The resolved target never ends in a link; one there now was swapped in.
        result.status = errno == ELOOP ? OpenStatus::Escaped : OpenStatus::Failed;
        return result;
    }
    // Owned from here on, so each early return below closes the descriptor.
    FileDescriptor owned(fd);
    if (::fstat(fd, &result.info) != 0) {
        result.error_number = errno;
        return result;
    }
    // O_NOFOLLOW covers the final component only. If /repo/a became a link to /etc, opening
    // /repo/a/f would succeed, but the descriptor reports /etc/f and the test fails.
    auto real = descriptor_path(fd);
    bool inside = real ? is_within(stdfs::path(*real), resolved_root)
                       : fallback_within(target, resolved_root, result.info);
    if (!inside) {
        result.status = OpenStatus::Escaped;
        return result;
    }
    // Handed over only after the check, so an Escaped result carries no descriptor.
    result.fd = std::move(owned);
    result.status = OpenStatus::Opened;
    return result;
}

std::string normalize_newlines(std::string_view text) {
    if (text.find('\r') == std::string_view::npos)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += '\n';
            // Skips the LF of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc".
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string decode_with_fallback(std::string_view bytes) {
    if (text::is_valid_utf8(bytes))
        return normalize_newlines(bytes);
    // Latin-1 gives every byte a character, so this step has no invalid input: a lone 0xE9 becomes
    // the two bytes C3 A9.
    return normalize_newlines(text::latin1_to_utf8(bytes));
}

bool is_binary_file(const stdfs::path& path, std::size_t sample_size) noexcept {
    try {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return false;
        FileDescriptor owned(fd);
        struct stat st {};
        // Asked of the descriptor, not the path, so the object checked is the one read.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        std::string sample;
        if (read_all(fd, sample, sample_size) != 0)
            return false;
        // UTF-16 text with ASCII letters holds zero bytes and so counts as binary.
        return sample.find('\0') != std::string::npos;
    } catch (...) {
        // The function is noexcept, so an exception such as a failed allocation must end here.
        fail_soft::fell_back(logger(), "is_binary_file fell back");
        return false;
    }
}

std::optional<std::string> read_file_with_fallback(const stdfs::path& file_path) {
    int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    FileDescriptor owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string bytes;
    if (read_all(fd, bytes) != 0)
        return std::nullopt;
    // An empty file gives an empty string, which is distinct from the absent result of a failure.
    return decode_with_fallback(bytes);
}

} // namespace korvid::path_guard
