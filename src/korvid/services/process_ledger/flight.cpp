// Sealed and in-flight changes. A slug is sealed while its live ledger holds a "sealed"
// milestone; in flight while it has a change folder or a ledger and is not sealed.
//
// in_flight_slugs reads every candidate ledger, so the sealed test parses only the lines that
// can hold the word: "sealed" as written, or any \u escape (which could spell it). Every
// other line cannot change the answer.

#include "korvid/services/process_ledger/process_ledger.hpp"

#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace korvid::process_ledger {
namespace {

bool is_line_break_byte(const std::string_view bytes, std::size_t i) noexcept {
    const auto c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
    case '\n':
    case '\r':
    case '\v':
    case '\f':
    case 0x1c:
    case 0x1d:
    case 0x1e:
        return true;
    case 0x85: // U+0085 as C2 85
        return i >= 1 && static_cast<unsigned char>(bytes[i - 1]) == 0xC2;
    case 0xA8: // U+2028, U+2029 as E2 80 A8 / A9
    case 0xA9:
        return i >= 2 && static_cast<unsigned char>(bytes[i - 1]) == 0x80 &&
               static_cast<unsigned char>(bytes[i - 2]) == 0xE2;
    default:
        return false;
    }
}

// The line (as the reader splits lines) that holds byte `pos`: [start, end).
std::pair<std::size_t, std::size_t> line_around(std::string_view bytes, std::size_t pos) {
    std::size_t start = pos;
    while (start > 0 && !is_line_break_byte(bytes, start - 1))
        --start;
    std::size_t end = pos;
    while (end < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[end]);
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e))
            break;
        if (c == 0xC2 && end + 1 < bytes.size() &&
            static_cast<unsigned char>(bytes[end + 1]) == 0x85)
            break;
        if (c == 0xE2 && end + 2 < bytes.size() &&
            static_cast<unsigned char>(bytes[end + 1]) == 0x80 &&
            (static_cast<unsigned char>(bytes[end + 2]) == 0xA8 ||
             static_cast<unsigned char>(bytes[end + 2]) == 0xA9))
            break;
        ++end;
    }
    return {start, end};
}

bool line_seals(std::string_view line) {
    const auto records = detail::parse_records(line);
    if (records.empty())
        return false;
    for (const Json& entry : milestones(records)) {
        const auto kind = entry.find("kind");
        if (kind != entry.end() && *kind == "sealed")
            return true;
    }
    return false;
}

// Whether any line of the ledger text is a sealed milestone; the lines are found from the
// occurrences of the needles, each parsed at most once.
bool ledger_text_seals(std::string_view bytes) {
    std::size_t done = 0; // lines ending at or before this offset were looked at
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t a = bytes.find("sealed", pos);
        const std::size_t b = bytes.find("\\u", pos);
        const std::size_t hit = std::min(a, b);
        if (hit == std::string_view::npos)
            return false;
        const auto [start, end] = line_around(bytes, hit);
        if (start >= done && line_seals(bytes.substr(start, end - start)))
            return true;
        done = end;
        pos = end + 1;
    }
    return false;
}

} // namespace

namespace {

// The ledger's text; absent when there is no ledger file.
std::optional<std::string> read_ledger(const stdfs::path& repo_root, std::string_view slug) {
    const stdfs::path path = paths::ledger_jsonl(repo_root, slug);
    if (!fs::present(path))
        return std::nullopt;
    auto bytes = fs::read_file(path);
    if (!bytes)
        throw stdfs::filesystem_error(
            "cannot read ledger", path,
            std::error_code(errno ? errno : EIO, std::generic_category()));
    return bytes;
}

} // namespace

bool is_sealed(const stdfs::path& repo_root, std::string_view slug) {
    if (!attest_fields::is_change_spec_slug(slug))
        return false;
    const auto bytes = read_ledger(repo_root, slug);
    return bytes && ledger_text_seals(*bytes);
}

void for_each_in_flight(
    const stdfs::path& repo_root,
    const std::function<void(const std::string& slug, std::string_view ledger)>& visit) {
    std::vector<std::string> candidates;
    std::error_code ec;
    const stdfs::path changes = paths::changes_dir(repo_root);
    if (stdfs::is_directory(changes, ec)) {
        for (const auto& entry : stdfs::directory_iterator(changes)) {
            const std::string name = entry.path().filename().string();
            std::error_code type_ec;
            if (!name.empty() && name.front() != '.' && entry.is_directory(type_ec))
                candidates.push_back(name);
        }
    }
    const stdfs::path ledgers = paths::ledger_dir(repo_root);
    if (stdfs::is_directory(ledgers, ec)) {
        for (const auto& entry : stdfs::directory_iterator(ledgers)) {
            const std::string name = entry.path().filename().string();
            if (text::ends_with(name, ".jsonl"))
                candidates.push_back(name.substr(0, name.size() - 6));
        }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const auto& slug : candidates) {
        if (!attest_fields::is_change_spec_slug(slug))
            continue;
        const auto bytes = read_ledger(repo_root, slug);
        if (!bytes || !ledger_text_seals(*bytes))
            visit(slug, bytes ? std::string_view(*bytes) : std::string_view());
    }
}

std::vector<std::string> in_flight_slugs(const stdfs::path& repo_root) {
    std::vector<std::string> in_flight;
    for_each_in_flight(
        repo_root, [&](const std::string& slug, std::string_view) { in_flight.push_back(slug); });
    return in_flight;
}

} // namespace korvid::process_ledger
