// The rows, the runner, and the file reading every check shares.

#include "korvid/services/doctor_checks/doctor_checks.hpp"

#include "korvid/support/fs/fs.hpp"

#include <cerrno>

namespace korvid::doctor_checks {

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
    auto text = fs::read_text(path, fs::InvalidUtf8::Refuse);
    if (text)
        return std::move(*text);
    if (why)
        *why = text.error().code == EILSEQ ? text.error().doing : text.error().message();
    return std::nullopt;
}

std::optional<std::string> read_utf8_or_raise(const stdfs::path& path) {
    auto text = fs::read_text(path, fs::InvalidUtf8::Refuse);
    if (text)
        return std::move(*text);
    if (text.error().code == EILSEQ)
        throw UnicodeDecodeError(text.error().doing);
    return std::nullopt;
}

bool is_file(const stdfs::path& path) {
    // A path that leads nowhere is no file; any other failure to look (a folder that may not
    // be searched) is an error the runner shows.
    return stdfs::is_regular_file(path);
}

} // namespace detail
} // namespace korvid::doctor_checks
