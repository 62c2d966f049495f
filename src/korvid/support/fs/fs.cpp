#include "korvid/support/fs/fs.hpp"
#include "korvid/support/fs/rewrite.hpp"

#include "korvid/support/fd.hpp"
#include "korvid/support/fs/same.hpp"
#include "korvid/support/text/text.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace korvid::fs {

namespace {

[[noreturn]] void fail(const char* what, const stdfs::path& path, int error) {
    throw stdfs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The directory a file lives in ("." for a bare name).
stdfs::path directory_of(const stdfs::path& path) {
    stdfs::path dir = path.parent_path();
    return dir.empty() ? stdfs::path(".") : dir;
}

// 0 when `dir` is (now) a directory, else the errno.
int make_dirs_errno(const stdfs::path& dir, mode_t mode) {
    if (dir.empty())
        return 0;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT)
        return errno;
    // "a/b/" names "a/b": its parent is "a".
    const stdfs::path self = dir.has_filename() ? dir : dir.parent_path();
    const stdfs::path parent = self.parent_path();
    if (!parent.empty() && parent != self) {
        if (const int error = make_dirs_errno(parent, mode))
            return error;
    }
    if (::mkdir(self.c_str(), mode) == 0)
        return 0;
    // Another process may have made it in the meantime.
    const int error = errno;
    if (error == EEXIST && ::stat(self.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    return error;
}

// The random part of a temporary file's name.
constexpr std::size_t TEMP_RANDOM_BYTES = 8;

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (::getrandom(buffer.data(), bytes, GRND_NONBLOCK) != ssize_t(bytes)) {
        // Entropy not ready yet (early boot): O_EXCL still keeps the name safe, so a
        // weaker mix of clock, process and counter is enough.
        static std::atomic<unsigned long long> counter{0};
        unsigned long long seed =
            std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (std::uint64_t(::getpid()) << 32) ^ (++counter * 0x9E3779B97F4A7C15ull);
        for (auto& byte : buffer) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            byte = static_cast<unsigned char>(seed >> 56);
        }
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char byte : buffer) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0xF]);
    }
    return out;
}

// Makes a rename durable. Best-effort: the new content is already in place, and some
// file systems refuse fsync on a directory.
void sync_directory(const stdfs::path& dir) noexcept {
    fd::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        (void)::fsync(fd.get());
}

// The offset of the first byte that does not begin or continue a UTF-8 sequence.
std::size_t first_invalid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t length =
            text::utf8_sequence_length(static_cast<unsigned char>(bytes[pos]));
        if (length == 0 || pos + length > bytes.size() ||
            !text::is_valid_utf8(bytes.substr(pos, length)))
            return pos;
        pos += length;
    }
    return pos;
}

} // namespace

namespace detail {

stdfs::path temp_path_for(const stdfs::path& target) {
    // Hidden and ending in ".tmp", so that directory listings by extension skip it; the
    // target's name is cut short so the temporary name stays within NAME_MAX.
    const std::string name = target.filename().string().substr(0, TEMP_NAME_KEEP);
    return directory_of(target) / ("." + name + "." + random_hex(TEMP_RANDOM_BYTES) + ".tmp");
}

std::optional<std::string_view> temp_target_name(std::string_view file_name) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t digits = 2 * TEMP_RANDOM_BYTES;
    // "." + at least one byte of name + "." + the digits + ".tmp"
    if (file_name.size() < 3 + digits + suffix.size() || file_name.front() != '.' ||
        !file_name.ends_with(suffix))
        return std::nullopt;
    const std::size_t dot = file_name.size() - suffix.size() - digits - 1;
    if (file_name[dot] != '.')
        return std::nullopt;
    for (const char digit : file_name.substr(dot + 1, digits))
        if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f')))
            return std::nullopt;
    return file_name.substr(1, dot - 1);
}

TempFile::TempFile(const stdfs::path& target, mode_t mode, bool exact_mode) : target_(target) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = temp_path_for(target);
        fd_.reset(open_new_file(path_, mode));
        if (!fd_) {
            // A name taken (by chance or by a planted link) just means another try.
            if (errno != EEXIST)
                fail("cannot create a temporary file", target, errno);
            continue;
        }
        int error = mark();
        if (error < 0) {
            // A sweeper took the file for a dead writer's in the instant before the mark:
            // it goes, and the write takes another name.
            fd_.reset();
            continue;
        }
        const char* failed = error ? "cannot mark a temporary file" : nullptr;
        if (!failed && exact_mode && ::fchmod(fd_.get(), mode) != 0) {
            error = errno;
            failed = "cannot set the mode of a temporary file";
        }
        if (failed) {
            fd_.reset();
            ::unlink(path_.c_str()); // the destructor does not run for a throwing one
            fail(failed, target, error);
        }
        return;
    }
    fail("cannot create a temporary file", target, EEXIST);
}

int TempFile::mark() noexcept {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        // Held by another: a sweeper about to remove it. Any other refusal means a file system
        // without flock, where no sweeper can take the file either: the write goes on unmarked.
        return errno == EWOULDBLOCK ? -1 : 0;
    }
    struct stat st {};
    if (::fstat(fd_.get(), &st) == 0 && st.st_nlink == 0)
        return -1; // removed by a sweeper that let go just before
    // The flock belongs to the open file, so the duplicate keeps it when fd_ is closed to
    // report write errors, until the rename.
    mark_.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    return mark_ ? 0 : errno;
}

TempFile::~TempFile() {
    fd_.reset();
    if (!committed_)
        ::unlink(path_.c_str());
    // The mark goes last: an unmarked temporary file that still stands is a dead writer's.
    mark_.reset();
}

void TempFile::write(std::string_view content, bool sync) {
    if (const int error = fd::write_all(fd_.get(), content))
        fail("cannot write the temporary file", target_, error);
    if (sync && ::fsync(fd_.get()) != 0)
        fail("cannot flush the temporary file", target_, errno);
    if (const int error = fd_.close())
        fail("cannot write the temporary file", target_, error);
}

void TempFile::rename_over_target() {
    if (::rename(path_.c_str(), target_.c_str()) != 0)
        fail("cannot replace the file", target_, errno);
    committed_ = true;
    mark_.reset();
}

int open_new_file(const stdfs::path& path, mode_t mode) noexcept {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace detail

Result<void> make_dirs(const stdfs::path& dir, mode_t mode) noexcept {
    try {
        if (const int error = make_dirs_errno(dir, mode))
            return SysError{error, "cannot create the directory " + dir.string()};
        return {};
    } catch (...) {
        // Only an allocation can throw here: it is answered as the error it is.
        return SysError{ENOMEM, {}};
    }
}

Result<std::string> read_file(const stdfs::path& path, std::size_t max_bytes) noexcept {
    try {
        // Non-blocking open, so that a FIFO planted where a file is expected cannot hang us.
        fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!file)
            return SysError{errno, "cannot open " + path.string()};
        struct stat st {};
        if (::fstat(file.get(), &st) != 0)
            return SysError{errno, "cannot inspect " + path.string()};
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            return SysError{EINVAL, "refusing to read a pipe or socket: " + path.string()};
        std::string out;
        if (S_ISREG(st.st_mode))
            out.reserve(std::min<std::size_t>(std::size_t(st.st_size), max_bytes));
        if (const int error = fd::read_all(file.get(), out, max_bytes))
            return SysError{error, "cannot read " + path.string()};
        return out;
    } catch (...) {
        // Only an allocation can throw here: it is answered as the error it is.
        return SysError{ENOMEM, {}};
    }
}

Result<std::string> read_text(const stdfs::path& path, InvalidUtf8 invalid) {
    Result<std::string> bytes = read_file(path);
    if (!bytes || text::is_valid_utf8(*bytes))
        return bytes;
    if (invalid == InvalidUtf8::Replace)
        return text::decode_utf8_replace(*bytes);
    const std::size_t at = first_invalid_utf8(*bytes);
    return SysError{EILSEQ,
                    fmt::format("{}: byte 0x{:02x} at position {} is not UTF-8", path.string(),
                                static_cast<unsigned char>((*bytes)[at]), at)};
}

void atomic_write(const stdfs::path& path, std::string_view content, const WriteOptions& options) {
    const stdfs::path dir = directory_of(path);
    if (options.make_parents) {
        if (const int error = make_dirs_errno(dir, options.parent_mode))
            fail("cannot create the directory", dir, error);
    }
    detail::TempFile temp(path, options.mode, options.exact_mode);
    temp.write(content, options.fsync);
    temp.rename_over_target();
    if (options.fsync)
        sync_directory(dir);
}

void private_atomic_write(const stdfs::path& path, std::string_view content) {
    WriteOptions options;
    options.mode = 0600;
    options.parent_mode = 0700;
    atomic_write(path, content, options);
}

void rewrite_keeping_mode(const stdfs::path& path, std::string_view content,
                          WriteOptions new_file) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        new_file.mode = st.st_mode & 07777;
        new_file.exact_mode = true;
    }
    atomic_write(path, content, new_file);
}

Result<void> create_exclusive(const stdfs::path& path, std::string_view content,
                              mode_t mode) noexcept {
    try {
        fd::UniqueFd file(detail::open_new_file(path, mode));
        if (!file)
            return SysError{errno, "cannot create " + path.string()};
        int error = fd::write_all(file.get(), content);
        if (!error)
            error = file.close();
        if (error) {
            // Nobody may see a half-written file: it is ours, so it goes.
            ::unlink(path.c_str());
            return SysError{error, "cannot write " + path.string()};
        }
        return {};
    } catch (...) {
        // Only an allocation can throw here: it is answered as the error it is.
        return SysError{ENOMEM, {}};
    }
}

void append(const stdfs::path& path, std::string_view content, mode_t mode) {
    // The last component is never followed: a link planted where a log belongs must not
    // redirect our appends into another file.
    fd::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
        fail("cannot open the file for appending", path, errno);
    if (const int error = fd::write_all(fd.get(), content))
        fail("cannot append to the file", path, error);
    if (const int error = fd.close())
        fail("cannot append to the file", path, error);
}

bool write_if_changed(const stdfs::path& path, std::string_view content,
                      const WriteOptions& options) {
    if (holds_bytes(path, content))
        return false;
    atomic_write(path, content, options);
    return true;
}

bool present(const stdfs::path& path, Links links) noexcept {
    std::error_code error;
    if (links == Links::refuse)
        return stdfs::exists(stdfs::symlink_status(path, error));
    return stdfs::exists(path, error);
}

bool remove_file(const stdfs::path& path) noexcept {
    std::error_code error;
    return stdfs::remove(path, error) && !error;
}

namespace {

// Removes the entry `name` of the open folder when it is a regular file no living writer
// marks. The flock is held while the name is checked and removed, so a writer that comes to
// mark the same file meanwhile waits, then finds it gone and takes another name.
bool remove_if_dead(int dir, const char* name) noexcept {
    struct stat named {};
    if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode))
        return false;
    fd::UniqueFd file(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev)
        return false;
    // Refused: its writer lives, or the file system cannot tell.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    // Renamed over its target by a writer that finished meanwhile: the name is no longer it.
    if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev)
        return false;
    return ::unlinkat(dir, name, 0) == 0;
}

} // namespace

std::size_t remove_dead_temps_in(const stdfs::path& dir,
                                 const std::function<bool(std::string_view)>& owned) noexcept {
    std::size_t removed = 0;
    try {
        fd::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            return 0;
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd.get()), ::closedir);
        if (!listing)
            return 0;
        const int folder = fd.release(); // the listing owns it now
        // readdir's nullptr is the end or a failed read (errno); the failure ends the sweep as
        // the end does, what it did not reach left for the lock's next holder.
        while (const dirent* entry = ::readdir(listing.get())) {
            const auto target = detail::temp_target_name(entry->d_name);
            if (target && owned(*target) && remove_if_dead(folder, entry->d_name))
                ++removed;
        }
    } catch (...) {
        // A predicate that throws ends the sweep; what it removed stays removed.
    }
    return removed;
}

std::size_t remove_dead_temps(const stdfs::path& target) noexcept {
    try {
        const std::string name = target.filename().string();
        // A name cut short in its temporary names shares them with every longer name that
        // begins the same way.
        if (name.empty() || name.size() >= detail::TEMP_NAME_KEEP)
            return 0;
        return remove_dead_temps_in(directory_of(target),
                                    [&](std::string_view cut) { return cut == name; });
    } catch (...) {
        // Quiet by design: a sweep that cannot list the folder leaves the leftovers for the
        // next holder of the lock, and the write it precedes must go on regardless.
        return 0;
    }
}

stdfs::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? std::size_t(hint) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int error;
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir && *found->pw_dir)
        return found->pw_dir;
    fail("cannot determine the home directory", {}, error ? error : ENOENT);
}

stdfs::path make_temp_dir(std::string_view prefix, const stdfs::path& parent) {
    if (prefix.find('/') != std::string_view::npos)
        fail("a temporary directory prefix cannot hold a separator", stdfs::path(prefix), EINVAL);
    const stdfs::path base = parent.empty() ? stdfs::temp_directory_path() : parent;
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        fail("cannot create a temporary directory", base, errno);
    return pattern;
}

} // namespace korvid::fs
