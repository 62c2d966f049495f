// The attention record file: append under the fail-open sidecar lock, read line by line.

#include "korvid/services/attention_log.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/archive.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvid::attention_log {

namespace stdfs = std::filesystem;
using json::Json;

namespace {

[[noreturn]] void fail(const std::string& what, const stdfs::path& path, int error = errno) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

std::string kind_of(const std::optional<std::string>& kind) {
    if (kind && std::find(KINDS.begin(), KINDS.end(), *kind) != KINDS.end())
        return *kind;
    return "question";
}

void write_all(int fd, std::string_view bytes, const stdfs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("cannot write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// True when the file's last byte is not a line feed: a line torn off or edited by hand, with
// which the next record would otherwise merge into one corrupt line.
bool ends_mid_line(int fd, const stdfs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail("cannot inspect", path);
    if (!S_ISREG(st.st_mode))
        fail("not a regular file:", path, EINVAL);
    if (st.st_size == 0)
        return false;
    char last = '\n';
    ssize_t n;
    do {
        n = ::pread(fd, &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        fail("cannot read", path);
    return n == 1 && last != '\n';
}

void append_line(const stdfs::path& path, const std::string& line) {
    // Never through a link: a committed link must not carry the write out of the repository.
    fd::UniqueFd file(
        ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file)
        fail("cannot open", path);
    const std::string bytes = (ends_mid_line(file.get(), path) ? "\n" : "") + line + "\n";
    write_all(file.get(), bytes, path);
    if (::close(file.release()) != 0)
        fail("cannot close", path);
}

// The record file's bytes, read neither through a link in its own name nor from outside the
// repository (a committed `.korvid/state` link): the same confinement the append keeps.
std::string read_inside(const stdfs::path& repo_root, const stdfs::path& path) {
    const path_guard::Resolved root = path_guard::resolve(repo_root.native());
    const path_guard::Resolved folder = path_guard::resolve(path.parent_path().native());
    if (!root.ok() || !folder.ok())
        fail("cannot resolve", path, ELOOP);
    path_guard::ConfinedFile file =
        path_guard::open_confined(folder.path / path.filename(), root.path);
    if (file.status == path_guard::OpenStatus::Escaped)
        throw std::system_error(EPERM, std::generic_category(),
                                path.string() +
                                    " is a symbolic link or lies outside the repository");
    if (file.status != path_guard::OpenStatus::Opened)
        fail("cannot open", path, file.error_number);
    if (!S_ISREG(file.info.st_mode))
        fail("not a regular file:", path, EINVAL);
    std::string bytes;
    if (const int error = path_guard::read_all(file.fd.get(), bytes); error != 0)
        fail("cannot read", path, error);
    return bytes;
}

} // namespace

namespace detail {

std::string new_id() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "no random bytes");
        }
        got += static_cast<std::size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char byte : bytes) {
        id += digits[byte >> 4];
        id += digits[byte & 0x0f];
    }
    return id;
}

std::string line_of(const Json& record) {
    return json::dump_compact(record, /*ensure_ascii=*/true);
}

} // namespace detail

Json append(const stdfs::path& repo_root, const AppendOptions& options) {
    Json record = Json::object();
    record["id"] = detail::new_id();
    record["session_id"] = optional_text(options.session_id);
    record["agent"] = optional_text(options.agent);
    record["kind"] = kind_of(options.kind);
    record["text"] = std::string(text::prefix(options.text.value_or(""), TEXT_CAP));
    // Taken before the wait for the lock: the time the signal was raised.
    record["created_at"] = time::utc_now_z();
    const std::string line = detail::line_of(record);

    const stdfs::path path = paths::attention_jsonl(repo_root);
    // A committed `.korvid/state` (or record file) that leads out: refused with its line.
    (void)confine::inside_or_refuse(repo_root, path);
    path_guard::make_dirs_inside(repo_root, path.parent_path());
    sidecar_lock::locked(path, [&](bool) { append_line(path, line); });
    return record;
}

std::vector<Json> read(const stdfs::path& repo_root) {
    const stdfs::path path = paths::attention_jsonl(repo_root);
    if (!fs::present(path, fs::Links::refuse))
        return {};
    const std::string content = read_inside(repo_root, path);
    std::vector<Json> records;
    for (const std::string_view raw : text::splitlines(content)) {
        // A line torn by a crash or garbled by hand costs only itself.
        if (!text::is_valid_utf8(raw))
            continue;
        const std::string_view line = text::strip(raw);
        if (line.empty())
            continue;
        auto value = json::parse(line);
        if (value && value->is_object())
            records.push_back(std::move(*value));
    }
    return records;
}

} // namespace korvid::attention_log
