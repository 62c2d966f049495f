#include "korvid/services/commit_record/record_path.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/confine.hpp"

#include <system_error>

namespace korvid::commit_record {

std::optional<std::string> record_path_refusal(const stdfs::path& repo_root) {
    const stdfs::path own[] = {paths::platform_dir(repo_root), paths::log_jsonl(repo_root),
                               paths::attestations_dir(repo_root)};
    for (const stdfs::path& place : own) {
        std::error_code ec;
        if (stdfs::symlink_status(place, ec).type() != stdfs::file_type::symlink)
            continue;
        const stdfs::path target = stdfs::read_symlink(place, ec);
        return place.lexically_relative(repo_root).generic_string() + " is a link (to " +
               (ec ? std::string("?") : target.string()) +
               "); korvid writes no commit record through it";
    }
    // No link of its own: the folders above it (`.korvid`) may still lead out.
    for (const stdfs::path& place : own) {
        confine::WriteTarget target = confine::write_target(repo_root, place);
        if (!target.ok())
            return std::move(target.refusal);
    }
    return std::nullopt;
}

} // namespace korvid::commit_record
