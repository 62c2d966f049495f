// The rows, the runner, and the file reading every check shares.

#include "korvid/services/doctor_checks.hpp"

#include "korvid/support/fs.hpp"
#include "korvid/support/text.hpp"

#include <fmt/format.h>

namespace korvid::doctor_checks {
namespace {

// The offset of the first byte that does not begin or continue a UTF-8 sequence.
std::size_t first_invalid_byte(std::string_view bytes) {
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

std::string_view status_value(CheckStatus status) noexcept {
    switch (status) {
    case CheckStatus::PASS:
        return "pass";
    case CheckStatus::FAIL:
        return "fail";
    case CheckStatus::WARN:
        return "warn";
    }
    return "fail";
}

std::vector<DoctorCheck> run_doctor_checks(const stdfs::path& repo_root) {
    return detail::run_checks(repo_root, DOCTOR_CHECKS);
}

namespace detail {

std::vector<DoctorCheck> run_checks(const stdfs::path& repo_root,
                                    std::span<const CheckEntry> checks) {
    std::vector<DoctorCheck> rows;
    rows.reserve(checks.size());
    for (const CheckEntry& check : checks) {
        // Only ordinary errors become a row: korvid::Exit is outside the std::exception
        // family, and the user's interrupt ends the process without unwinding through here.
        try {
            rows.push_back(check.run(repo_root));
        } catch (const std::exception& error) {
            rows.push_back(row(check.id, check.label, CheckStatus::FAIL,
                               "check crashed: " + error_class_name(error) + ": " + error.what()));
        }
    }
    return rows;
}

DoctorCheck row(std::string_view id, std::string_view label, CheckStatus status, std::string detail,
                std::string fix) {
    return DoctorCheck{std::string(id), std::string(label), status, std::move(detail),
                       std::move(fix)};
}

std::optional<std::string> read_utf8(const stdfs::path& path, std::string* why) {
    auto bytes = fs::read_file(path);
    if (!bytes) {
        if (why)
            *why = bytes.error().message();
        return std::nullopt;
    }
    if (!text::is_valid_utf8(*bytes)) {
        const std::size_t at = first_invalid_byte(*bytes);
        throw UnicodeDecodeError(fmt::format("{}: byte 0x{:02x} at position {} is not UTF-8",
                                             path.string(),
                                             static_cast<unsigned char>((*bytes)[at]), at));
    }
    return std::move(*bytes);
}

bool is_file(const stdfs::path& path) {
    // A path that leads nowhere is no file; any other failure to look (a folder that may not
    // be searched) is an error the runner shows.
    return stdfs::is_regular_file(path);
}

} // namespace detail
} // namespace korvid::doctor_checks
