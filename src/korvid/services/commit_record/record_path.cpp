#include "korvid/services/commit_record/record_path.hpp"

#include "korvid/platform/paths.hpp"
#include "korvid/support/confine.hpp"

namespace korvid::commit_record {

std::optional<std::string> record_path_refusal(const stdfs::path& repo_root) {
    constexpr std::string_view what = "no commit record";
    const stdfs::path own[] = {paths::platform_dir(repo_root), paths::log_jsonl(repo_root),
                               paths::attestations_dir(repo_root)};
    for (const stdfs::path& place : own)
        if (auto refusal = confine::link_refusal(repo_root, place, what))
            return refusal;
    // No link of its own: the folders above it (`.korvid`) may still lead out.
    for (const stdfs::path& place : own) {
        confine::WriteTarget target = confine::write_target(repo_root, place);
        if (!target.ok())
            return std::move(target.refusal);
    }
    // A `.korvid` that leads to another folder of the repository would put this machine's
    // records where `.gitignore` does not keep them out of the next `git add -A`.
    if (auto refusal = confine::link_refusal(repo_root, paths::repo_dir(repo_root), what))
        return refusal;
    // Something of another kind in a place (a folder at the log, a file at the archive or at
    // their folder) came with the clone too: no record can be written there.
    for (const stdfs::path& place : own) {
        std::error_code ec;
        const stdfs::file_type type = stdfs::symlink_status(place, ec).type();
        if (type == stdfs::file_type::not_found || type == stdfs::file_type::none)
            continue;
        const bool wants_file = place == paths::log_jsonl(repo_root);
        if (wants_file ? type == stdfs::file_type::regular : type == stdfs::file_type::directory)
            continue;
        return place.lexically_relative(repo_root).generic_string() +
               (wants_file ? " is not a file" : " is not a folder") +
               "; korvid writes no commit record there";
    }
    return std::nullopt;
}

} // namespace korvid::commit_record
