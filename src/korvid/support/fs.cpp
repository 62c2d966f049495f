#include "korvid/support/fs.hpp"

#include "korvid/support/fd.hpp"
#include "korvid/support/fs_same.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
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

// The temporary file of one atomic write: created exclusively, removed unless committed.
class TempFile {
  public:
    TempFile(const stdfs::path& target, mode_t mode, bool exact_mode) : target_(target) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = detail::temp_path_for(target);
            fd_.reset(detail::open_new_file(path_, mode));
            if (fd_) {
                if (exact_mode && ::fchmod(fd_.get(), mode) != 0) {
                    const int error = errno;
                    fd_.reset();
                    ::unlink(path_.c_str()); // the destructor does not run for a throwing one
                    fail("cannot set the mode of a temporary file", target, error);
                }
                return;
            }
            // A name taken (by chance or by a planted link) just means another try.
            if (errno != EEXIST)
                fail("cannot create a temporary file", target, errno);
        }
        fail("cannot create a temporary file", target, EEXIST);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        fd_.reset();
        if (!committed_)
            ::unlink(path_.c_str());
    }

    void write(std::string_view content, bool sync) {
        if (const int error = fd::write_all(fd_.get(), content))
            fail("cannot write the temporary file", target_, error);
        if (sync && ::fsync(fd_.get()) != 0)
            fail("cannot flush the temporary file", target_, errno);
        if (const int error = fd_.close())
            fail("cannot write the temporary file", target_, error);
    }

    void rename_over_target() {
        if (::rename(path_.c_str(), target_.c_str()) != 0)
            fail("cannot replace the file", target_, errno);
        committed_ = true;
    }

  private:
    stdfs::path target_;
    stdfs::path path_;
    fd::UniqueFd fd_;
    bool committed_ = false;
};

// Makes a rename durable. Best-effort: the new content is already in place, and some
// file systems refuse fsync on a directory.
void sync_directory(const stdfs::path& dir) noexcept {
    fd::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        (void)::fsync(fd.get());
}

} // namespace

namespace detail {

stdfs::path temp_path_for(const stdfs::path& target) {
    // Hidden and ending in ".tmp", so that directory listings by extension skip it; the
    // target's name is cut short so the temporary name stays within NAME_MAX.
    const std::string name = target.filename().string().substr(0, 128);
    return directory_of(target) / ("." + name + "." + random_hex(8) + ".tmp");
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
        return SysError{ENOMEM, {}};
    }
}

void atomic_write(const stdfs::path& path, std::string_view content, const WriteOptions& options) {
    const stdfs::path dir = directory_of(path);
    if (options.make_parents) {
        if (const int error = make_dirs_errno(dir, options.parent_mode))
            fail("cannot create the directory", dir, error);
    }
    TempFile temp(path, options.mode, options.exact_mode);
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
