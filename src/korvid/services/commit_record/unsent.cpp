#include "korvid/services/commit_record/unsent.hpp"

#include "korvid/platform/repo/repo.hpp"
#include "korvid/services/commit_record/archive.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/text/text.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace korvid::commit_record::detail {

namespace {

constexpr std::string_view LINE_SUFFIX = ".json";

std::array<std::string, 2> archive_names(const std::string& sha) {
    return {sha + ".yaml", sha + ".ledger.jsonl"};
}

// The commit a line names, when it names one by its full id.
std::optional<std::string> commit_of(const Json& line) {
    if (!line.is_object())
        return std::nullopt;
    const auto commit = line.find("commit");
    if (commit == line.end() || !commit->is_string() ||
        !is_valid_commit_hash(commit->get_ref<const std::string&>()))
        return std::nullopt;
    return commit->get<std::string>();
}

// A kept line; absent when none is there, or a link or anything else but a regular file is.
std::optional<Json> kept_line(const stdfs::path& file) {
    std::optional<std::string> bytes;
    try {
        bytes = read_archive_file(file);
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "A kept line that is no regular file was passed over");
        return std::nullopt;
    }
    if (!bytes || !text::is_valid_utf8(*bytes))
        return std::nullopt;
    auto value = json::parse(text::strip(*bytes));
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

void remove_copy(const stdfs::path& dir, const std::string& sha) {
    // The line's copy first: a copy left without it is ignored.
    (void)fs::remove_file(dir / (sha + std::string(LINE_SUFFIX)));
    for (const auto& name : archive_names(sha))
        (void)fs::remove_file(dir / name);
}

bool delivered(const Json& line) {
    for (const char* key : {"synced", "uploaded"}) {
        const auto found = line.find(key);
        if (found != line.end() && !json::is_falsy(*found))
            return true;
    }
    return false;
}

// The line as it stands apart from its delivery marks, which the synced marker changes.
Json undelivered(Json line) {
    line.erase("synced");
    line.erase("uploaded");
    return line;
}

// Whether two files of an archive hold the same bytes, a missing one equal only to a missing
// one; what cannot be read as a regular file (a link planted there) equals nothing.
bool same_file(const stdfs::path& a, const stdfs::path& b) {
    try {
        return read_archive_file(a) == read_archive_file(b);
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "Kept record compared as replaced");
        return false;
    }
}

} // namespace

std::optional<stdfs::path> unsent_dir(const stdfs::path& repo_root) {
    const auto git_dir = repo::find_git_dir(repo_root);
    if (!git_dir)
        return std::nullopt;
    // korvid makes these folders: a link or anything else at the place of one is not followed.
    const stdfs::path dir = *git_dir / "korvid" / "unsent";
    for (const stdfs::path& made : {dir.parent_path(), dir}) {
        std::error_code ec;
        const auto kind = stdfs::symlink_status(made, ec).type();
        if (kind != stdfs::file_type::not_found && kind != stdfs::file_type::directory) {
            logger().debug("No record copies kept: {} is no folder", made.string());
            return std::nullopt;
        }
    }
    return dir;
}

void keep_unsent(const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                 const Json& entry) noexcept {
    try {
        const auto sha = commit_of(entry);
        const auto dir = unsent_dir(repo_root);
        if (!sha || !dir)
            return;
        for (const auto& name : archive_names(*sha)) {
            const auto kept = *dir / name;
            if (const auto bytes = read_archive_file(attestations_dir / name))
                fs::private_atomic_write(kept, *bytes);
            else
                (void)fs::remove_file(kept);
        }
        fs::private_atomic_write(*dir / (*sha + std::string(LINE_SUFFIX)),
                                 json::dump_default(entry, /*ensure_ascii=*/true) + "\n");
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The record's own copy was not kept (best-effort)");
    }
}

bool archive_came_with_repository(const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                                  std::string_view sha) noexcept {
    try {
        // Where git keeps the folder: a link on its way inside the repository is followed.
        std::error_code ec;
        const stdfs::path real_root = stdfs::weakly_canonical(repo_root, ec);
        const stdfs::path real_dir =
            ec ? stdfs::path() : stdfs::weakly_canonical(attestations_dir, ec);
        const std::string rel =
            ec ? std::string() : real_dir.lexically_relative(real_root).generic_string();
        if (rel.empty() || rel == "." || rel.starts_with(".."))
            return true;
        const std::string name(sha);
        std::vector<std::string> rels;
        for (const auto& file : archive_names(name))
            rels.push_back(rel + "/" + file);
        const auto tracked = tracked_contents(repo_root, rels);
        return !tracked || std::any_of(tracked->begin(), tracked->end(),
                                       [](const auto& bytes) { return bytes.has_value(); });
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Whether git tracks an archive file is unknown");
        return true;
    }
}

void drop_unsent(const stdfs::path& repo_root, const std::vector<Json>& sent) noexcept {
    try {
        const auto dir = unsent_dir(repo_root);
        if (!dir)
            return;
        for (const Json& line : sent) {
            const auto sha = commit_of(line);
            if (!sha)
                continue;
            const auto kept = kept_line(*dir / (*sha + std::string(LINE_SUFFIX)));
            if (kept && json_equal(*kept, line))
                remove_copy(*dir, *sha);
        }
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Delivered records' copies kept (best-effort)");
    }
}

std::vector<Replaced> replaced_records(const stdfs::path& repo_root, const stdfs::path& log_path,
                                       const stdfs::path& attestations_dir) {
    std::vector<Replaced> replaced;
    const auto dir = unsent_dir(repo_root);
    if (!dir)
        return replaced;
    std::vector<std::string> shas;
    std::error_code ec;
    for (stdfs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(LINE_SUFFIX) && is_valid_commit_hash(std::string_view(name).substr(
                                               0, name.size() - LINE_SUFFIX.size())))
            shas.push_back(name.substr(0, name.size() - LINE_SUFFIX.size()));
    }
    if (shas.empty())
        return replaced;
    std::sort(shas.begin(), shas.end());
    // One pass over the log for all of them.
    const LogIndexScope logged(log_path, shas);
    for (const std::string& sha : shas) {
        auto kept = kept_line(*dir / (sha + std::string(LINE_SUFFIX)));
        if (!kept || commit_of(*kept) != sha)
            continue;
        const auto in_log = logged_entry(log_path, sha);
        const bool log_same = in_log && json_equal(undelivered(*in_log), undelivered(*kept));
        const auto [archive_name, ledger_name] = archive_names(sha);
        const bool archive_same = same_file(attestations_dir / archive_name, *dir / archive_name) &&
                                  same_file(attestations_dir / ledger_name, *dir / ledger_name);
        if (log_same && archive_same) {
            if (delivered(*in_log))
                remove_copy(*dir, sha);
            continue;
        }
        replaced.push_back(
            {std::move(*kept), *dir / archive_name, *dir / ledger_name, !log_same, !archive_same});
    }
    return replaced;
}

} // namespace korvid::commit_record::detail
