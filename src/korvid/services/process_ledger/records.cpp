// Ledger records: the line form, the canonical form that is hashed, the tolerant reader,
// the locked appender and the chain verifier.

#include "korvid/services/process_ledger/process_ledger.hpp"

#include "korvid/agents/registry.hpp"
#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fd.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/hash.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvid::process_ledger {

const log::Logger& logger() {
    return log::get("korvid_gatekit.services.milestonechain");
}

namespace {

// The tail is read in windows that grow by this factor until a record is found.
constexpr std::size_t TAIL_WINDOW = std::size_t{4} * 1024;

std::string join_sorted(const auto& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += ", ";
        out += item;
    }
    return out;
}

// A line as the reader keeps it: UTF-8, stripped, non-empty, a JSON object.
std::optional<Json> record_of_line(std::string_view line) {
    if (!text::is_valid_utf8(line))
        return std::nullopt;
    const std::string_view stripped = text::strip(line);
    if (stripped.empty())
        return std::nullopt;
    auto value = json::parse(stripped);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

[[noreturn]] void throw_io(const stdfs::path& path, int error) {
    throw stdfs::filesystem_error("cannot read ledger", path,
                                  std::error_code(error, std::generic_category()));
}

std::string read_ledger_bytes(const stdfs::path& path) {
    auto bytes = fs::read_file(path);
    if (!bytes)
        throw_io(path, errno ? errno : EIO);
    return std::move(*bytes);
}

bool is_integer(const Json& value) noexcept {
    return value.is_number_integer(); // booleans are not numbers here
}

// The seq after an integer one, past the signed range unsigned; absent when it is no integer
// or the largest unsigned one, which has no integer after it.
std::optional<Json> next_seq(const Json& seq) noexcept {
    if (seq.is_number_unsigned()) {
        const auto at = seq.get<std::uint64_t>();
        return at < std::numeric_limits<std::uint64_t>::max() ? std::optional<Json>(at + 1)
                                                              : std::nullopt;
    }
    if (!is_integer(seq))
        return std::nullopt;
    const auto at = seq.get<std::int64_t>();
    if (at == std::numeric_limits<std::int64_t>::max())
        return Json(static_cast<std::uint64_t>(at) + 1);
    return Json(at + 1);
}

// seq compared as a number: 1 and 1.0 are the same position.
bool seq_equals(const Json& seq, std::int64_t expected) noexcept {
    if (seq.is_number_integer())
        return seq.is_number_unsigned() ? seq.get<std::uint64_t>() == std::uint64_t(expected)
                                        : seq.get<std::int64_t>() == expected;
    if (seq.is_number_float())
        return seq.get<double>() == double(expected);
    return false;
}

} // namespace

bool is_milestone_kind(std::string_view kind) noexcept {
    return std::find(MILESTONE_KINDS.begin(), MILESTONE_KINDS.end(), kind) != MILESTONE_KINDS.end();
}

bool is_provenance_level(std::string_view level) noexcept {
    return std::find(PROVENANCE_LEVELS.begin(), PROVENANCE_LEVELS.end(), level) !=
           PROVENANCE_LEVELS.end();
}

std::string utc_now() {
    return time::utc_now_z();
}

std::string record_hash(const Json& record) {
    Json body = Json::object();
    for (const auto& [key, value] : record.items())
        if (key != "hash")
            body[key] = value;
    json::DumpOptions options;
    options.separators = json::Separators::Compact;
    options.ensure_ascii = true;
    options.sort_keys = true;
    return hash::sha256_hex(json::dumps(body, options));
}

std::vector<Json> detail::parse_records(std::string_view bytes) {
    std::vector<Json> records;
    for (const std::string_view line : text::splitlines(bytes))
        if (auto record = record_of_line(line))
            records.push_back(std::move(*record));
    return records;
}

std::vector<Json> read(const stdfs::path& repo_root, std::string_view slug) {
    if (!attest_fields::is_change_spec_slug(slug))
        return {};
    const stdfs::path path = paths::ledger_jsonl(repo_root, slug);
    if (!fs::present(path))
        return {};
    return detail::parse_records(read_ledger_bytes(path));
}

Tail read_tail(const stdfs::path& ledger) {
    Tail tail;
    const fd::UniqueFd owned(::open(ledger.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned) {
        if (errno == ENOENT)
            return tail;
        throw_io(ledger, errno);
    }
    const int fd = owned.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw_io(ledger, errno);
    if (!S_ISREG(st.st_mode))
        throw_io(ledger, EISDIR);
    const auto size = static_cast<std::size_t>(st.st_size);
    std::string window;
    for (std::size_t span = TAIL_WINDOW;; span *= 4) {
        const std::size_t take = std::min(span, size);
        const std::size_t offset = size - take;
        window.resize(take);
        std::size_t got = 0;
        while (got < take) {
            const ssize_t n =
                ::pread(fd, window.data() + got, take - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw_io(ledger, errno);
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        window.resize(got);
        if (offset + got == size && got > 0)
            tail.needs_newline = window.back() != '\n';
        auto lines = text::splitlines(window);
        // Inside a window that does not start the file, the first piece may be cut short.
        const std::size_t first = offset > 0 && !lines.empty() ? 1 : 0;
        for (std::size_t i = lines.size(); i > first; --i) {
            if (auto record = record_of_line(lines[i - 1])) {
                tail.last = std::move(record);
                return tail;
            }
        }
        if (offset == 0)
            return tail;
    }
}

std::optional<std::string> detail::detect_agent() noexcept {
    try {
        if (const auto* adapter = registry::detect_active_agent()) {
            const std::string_view name = adapter->name();
            if (!name.empty())
                return std::string(name);
        }
    } catch (...) {
        fail_soft::fell_back(logger(), "Agent detection failed");
    }
    return std::nullopt;
}

stdfs::path detail::ledger_place(const stdfs::path& repo_root, const stdfs::path& file) {
    stdfs::path place = confine::inside_or_refuse(repo_root, file);
    for (const stdfs::path& folder :
         {paths::repo_dir(repo_root), paths::platform_dir(repo_root), paths::ledger_dir(repo_root)})
        if (auto refusal = confine::link_refusal(repo_root, folder, "no ledger"))
            throw confine::OutsideWorkspaceError(*refusal);
    return place;
}

Json detail::append_checked(const stdfs::path& repo_root, std::string_view slug,
                            std::string_view event, const Json& data, const AppendOptions& options,
                            const std::function<void()>& under_lock) {
    if (!attest_fields::is_change_spec_slug(slug))
        throw LedgerValidationError("invalid slug: " + text::quoted(slug));
    if (!is_provenance_level(options.provenance))
        throw LedgerValidationError("unknown provenance " + text::quoted(options.provenance) +
                                    " (valid: " + join_sorted(PROVENANCE_LEVELS) + ")");
    // The ledger, its folder and the lock beside it are placed inside the repository first: a
    // committed link (`.korvid`, `ledgers`) must not carry them out of the clone.
    const stdfs::path path = detail::ledger_place(repo_root, paths::ledger_jsonl(repo_root, slug));
    path_guard::make_dirs_inside(repo_root, path.parent_path());
    // Fail-open: without the lock after the timeout the record is still written; a rare
    // interleaving shows up in verification, which beats losing the evidence.
    sidecar_lock::Guard guard(path);
    if (under_lock)
        under_lock();
    Tail tail = read_tail(path);
    const Json* prev = tail.last ? &*tail.last : nullptr;
    Json record = Json::object();
    const std::optional<Json> following =
        prev && !prev->empty() && prev->contains("seq") ? next_seq((*prev)["seq"]) : std::nullopt;
    if (following) {
        record["seq"] = *following;
    } else if (!prev) {
        record["seq"] = 1;
    } else {
        // The last record carries no usable seq: count every record, as a full read would.
        record["seq"] = static_cast<std::int64_t>(read(repo_root, slug).size()) + 1;
    }
    record["ts"] = utc_now();
    record["session_id"] = options.session_id ? Json(*options.session_id) : Json(nullptr);
    if (options.agent && !options.agent->empty())
        record["agent"] = *options.agent;
    else if (auto detected = detect_agent())
        record["agent"] = *detected;
    else
        record["agent"] = nullptr;
    record["event"] = std::string(event);
    record["data"] = data;
    record["provenance"] = options.provenance;
    if (prev && !prev->empty() && prev->contains("hash") && !json::is_falsy((*prev)["hash"]))
        record["prev_hash"] = (*prev)["hash"];
    else
        record["prev_hash"] = std::string(GENESIS);
    record["hash"] = record_hash(record);

    std::string line;
    // A line cut short by a crash must not swallow this record: end it first.
    if (tail.needs_newline)
        line += '\n';
    line += json::dump_compact(record, true);
    line += '\n';
    fs::append(path, line);
    return record;
}

Json append(const stdfs::path& repo_root, std::string_view slug, std::string_view event,
            const Json& data, const AppendOptions& options) {
    return detail::append_checked(repo_root, slug, event, data, options, {});
}

namespace {

// The record's stored hash when it sits where the chain expects it (seq, prev_hash) and its
// hash is its own; absent otherwise.
std::optional<std::string> fits_chain(const Json& record, std::int64_t expected_seq,
                                      std::string_view expected_prev) {
    if (!record.is_object())
        return std::nullopt;
    const auto seq = record.find("seq");
    const auto prev = record.find("prev_hash");
    const auto stored = record.find("hash");
    if (seq == record.end() || !seq_equals(*seq, expected_seq))
        return std::nullopt;
    if (prev == record.end() || !prev->is_string() ||
        prev->get_ref<const std::string&>() != expected_prev)
        return std::nullopt;
    if (stored == record.end() || !stored->is_string() ||
        stored->get_ref<const std::string&>() != record_hash(record))
        return std::nullopt;
    return stored->get<std::string>();
}

ChainVerdict broken_at(const Json& record, std::int64_t expected_seq) {
    const auto seq = record.is_object() ? record.find("seq") : record.end();
    if (seq != record.end() && is_integer(*seq))
        return {false, *seq};
    return {false, Json(expected_seq)};
}

// A JSON string token without escapes that holds exactly `text`.
bool token_holds(std::string_view token, std::string_view text) noexcept {
    return token.size() == text.size() + 2 && token.front() == '"' && token.back() == '"' &&
           token.find('\\') == std::string_view::npos && token.substr(1, text.size()) == text;
}

bool token_is_integer(std::string_view token, std::int64_t expected) noexcept {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    return ec == std::errc{} && end == token.data() + token.size() && value == expected;
}

} // namespace

ChainVerdict verify_chain(const std::vector<Json>& records) {
    std::int64_t expected_seq = 1;
    std::string expected_prev(GENESIS);
    for (const Json& record : records) {
        auto stored = fits_chain(record, expected_seq, expected_prev);
        if (!stored)
            return broken_at(record, expected_seq);
        expected_prev = std::move(*stored);
        ++expected_seq;
    }
    return {};
}

LedgerCheck check_ledger(std::string_view bytes) {
    LedgerCheck check;
    const std::vector<std::string_view> lines = text::splitlines(bytes);
    detail::LineCanon canon;
    hash::Sha256 digest;
    std::int64_t expected_seq = 1;
    std::string expected_prev(GENESIS);
    for (const std::string_view line : lines) {
        // A line in the writer's form whose members all fit is settled from its bytes; any
        // doubt goes to the full reader, which has the last word.
        if (canon.read(line) && canon.seq && token_is_integer(*canon.seq, expected_seq) &&
            canon.prev_hash && token_holds(*canon.prev_hash, expected_prev) && canon.hash) {
            digest.update(canon.text());
            const std::string own = digest.hex_digest();
            if (token_holds(*canon.hash, own)) {
                expected_prev = own;
                ++expected_seq;
                continue;
            }
        }
        const auto record = record_of_line(line);
        if (!record)
            continue;
        auto stored = fits_chain(*record, expected_seq, expected_prev);
        if (!stored) {
            check.verdict = broken_at(*record, expected_seq);
            break;
        }
        expected_prev = std::move(*stored);
        ++expected_seq;
    }
    for (auto it = lines.rbegin(); it != lines.rend() && !check.newest; ++it)
        check.newest = record_of_line(*it);
    return check;
}

} // namespace korvid::process_ledger
