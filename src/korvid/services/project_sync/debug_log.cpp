#include "korvid/services/project_sync/debug_log.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korvid::project_sync {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view CAUSE_SEPARATOR =
    "\nThe above error was the direct cause of the following error:\n\n";

// "<class>: <message>" of one error, and the error nested inside it (if any).
std::pair<std::string, std::exception_ptr> describe_one(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::exception_ptr inner;
        if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
            inner = nested->nested_ptr();
        return {error_class_name(e) + ": " + e.what(), inner};
    } catch (...) {
        // Not silent: an error outside the std::exception family is described by its
        // generic class, as it carries no text.
        return {"Exception: (an error that carries no message)", nullptr};
    }
}

// Replaces a log grown past the cap by its last SYNC_LOG_KEEP_BYTES, atomically, so a crash
// never leaves it truncated. False when the log could not be read or replaced.
bool cut_if_oversized(const stdfs::path& log) {
    fd::UniqueFd file(::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file)
        return errno == ENOENT;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (static_cast<std::size_t>(st.st_size) <= SYNC_LOG_MAX_BYTES)
        return true;
    if (::lseek(file.get(), st.st_size - off_t(SYNC_LOG_KEEP_BYTES), SEEK_SET) < 0)
        return false;
    std::string tail;
    if (fd::read_all(file.get(), tail, SYNC_LOG_KEEP_BYTES) != 0)
        return false;
    fs::private_atomic_write(log, tail);
    return true;
}

} // namespace

bool korvid_debug_enabled() noexcept {
    try {
        const char* raw = std::getenv("KORVID_DEBUG");
        const std::string value = text::lower(text::strip(raw ? raw : ""));
        return value == "1" || value == "true" || value == "yes" || value == "on";
    } catch (...) {
        // Only an allocation can fail here; the opt-in then reads as off.
        return false;
    }
}

stdfs::path sync_log_path(const stdfs::path& repo_root) {
    return paths::platform_dir(repo_root) / "logs" / "sync.log";
}

std::string detail::format_error_chain(std::exception_ptr error) {
    std::vector<std::string> outer_first;
    // A chain that loops back on itself cannot be built with std::throw_with_nested, but a
    // bound keeps a hand-made one from running forever.
    for (int depth = 0; error && depth < 100; ++depth) {
        auto [line, inner] = describe_one(error);
        outer_first.push_back(std::move(line));
        error = inner;
    }
    std::string out;
    for (auto it = outer_first.rbegin(); it != outer_first.rend(); ++it) {
        if (!out.empty())
            out += CAUSE_SEPARATOR;
        out += *it;
        out += '\n';
    }
    return out;
}

std::optional<stdfs::path> detail::write_sync_debug_log(const stdfs::path& repo_root,
                                                        std::string_view stage,
                                                        std::exception_ptr error) noexcept {
    try {
        const stdfs::path log = sync_log_path(repo_root);
        // A committed `.korvid/.platform` or `logs` that leads out: no log, as for a failed
        // write (the record is not written there).
        if (!confine::write_target(repo_root, log).ok())
            return std::nullopt;
        if (!fs::make_dirs(log.parent_path().parent_path()))
            return std::nullopt;
        if (!fs::make_dirs(log.parent_path(), 0700))
            return std::nullopt;
        if (!cut_if_oversized(log))
            return std::nullopt;

        std::string record = "\n--- ";
        record += time::utc_now_z();
        record += " stage=";
        record += stage;
        record += " ---\n";
        record += format_error_chain(std::move(error));

        fd::UniqueFd file(
            ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file)
            return std::nullopt;
        // An older log may have been created with wider permissions; a refusal here (a file
        // owned by someone else) still leaves the record worth writing.
        (void)::fchmod(file.get(), 0600);
        if (fd::write_all(file.get(), record) != 0 || file.close() != 0)
            return std::nullopt;
        return log;
    } catch (...) {
        // The debug log is the diagnosis itself: a record it cannot take is reported to the
        // caller as none written, which is the answer a failed write gives above.
        return std::nullopt;
    }
}

} // namespace korvid::project_sync
