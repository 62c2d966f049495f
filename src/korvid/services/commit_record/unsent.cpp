#include "korvid/services/commit_record/unsent.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/archive.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/services/commit_record/record_path.hpp"
#include "korvid/services/commit_record/unrecorded.hpp"
#include "korvid/services/commit_record/upload.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unordered_set>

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

namespace {

constexpr std::string_view CHECKOUT_FILE = "checkout.json";
constexpr std::size_t CHECKOUT_ID_BYTES = 16;

// An id korvid made: it names a folder, so nothing else is one.
bool is_checkout_id(std::string_view id) {
    return id.size() == 2 * CHECKOUT_ID_BYTES && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A new id from the kernel's random source; absent while it has no entropy to give.
std::optional<std::string> new_checkout_id() {
    std::array<std::uint64_t, CHECKOUT_ID_BYTES / sizeof(std::uint64_t)> words{};
    if (::getrandom(words.data(), sizeof(words), GRND_NONBLOCK) != ssize_t(sizeof(words)))
        return std::nullopt;
    return fmt::format("{:016x}", fmt::join(words, ""));
}

// This work tree as its id names it: its folder resolved, and that folder's device and inode.
struct WorkTree {
    std::string folder;
    std::string inode;
};

std::optional<WorkTree> this_work_tree(const stdfs::path& repo_root) {
    struct stat st {};
    const confine::Resolved folder = confine::resolve(repo_root.native());
    if (!folder.ok() || ::stat(folder.path.c_str(), &st) != 0)
        return std::nullopt;
    return WorkTree{folder.path.string(),
                    std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
}

// `<git dir>/korvid/unsent`, when no link or anything else but a folder stands at the place of
// it or of `<git dir>/korvid`: korvid makes these folders, and follows nothing planted there.
std::optional<stdfs::path> copies_root(const stdfs::path& repo_root) {
    return korvid_git_folder(repo_root, "korvid/unsent");
}

struct KnownId {
    std::optional<std::string> mine; // the id naming this work tree
    bool present = false;            // a file stands there, this work tree's or not
};

KnownId known_id(const stdfs::path& file, const WorkTree& here) {
    KnownId known;
    std::optional<std::string> bytes;
    try {
        bytes = read_archive_file(file);
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "A checkout id that is no regular file was passed over");
        known.present = true;
        return known;
    }
    if (!bytes)
        return known;
    known.present = true;
    const auto value =
        text::is_valid_utf8(*bytes) ? json::parse(text::strip(*bytes)) : std::nullopt;
    if (!value || !value->is_object())
        return known;
    const auto text_of = [&](const char* key) {
        const auto found = value->find(key);
        return found != value->end() && found->is_string() ? found->get<std::string>()
                                                           : std::string();
    };
    const std::string id = text_of("id");
    const bool same_folder = text_of("folder") == here.folder;
    const bool same_inode = text_of("inode") == here.inode;
    if (!is_checkout_id(id) || (!same_folder && !same_inode))
        return known;
    if (!same_folder || !same_inode) {
        // Moved, or put back from a copy at the same place: still this work tree.
        try {
            fs::private_atomic_write(
                file,
                json::dump_default(Json{{"id", id}, {"folder", here.folder}, {"inode", here.inode}},
                                   /*ensure_ascii=*/true) +
                    "\n");
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "The checkout id's new place was not written");
        }
    }
    known.mine = id;
    return known;
}

constexpr std::string_view WORK_TREE_FILE = "work-tree.json";

std::string id_text(const std::string& id, const WorkTree& here) {
    return json::dump_default(Json{{"id", id}, {"folder", here.folder}, {"inode", here.inode}},
                              /*ensure_ascii=*/true) +
           "\n";
}

// The id whose folder of copies korvid marked as this work tree's, by its folder and its inode
// both. The work tree's own file can be replaced by a pull that brings a teammate's, where the
// git folder's never is; no template knows the inode of the work tree it is copied beside.
std::optional<std::string> marked_id(const stdfs::path& root, const WorkTree& here) {
    std::error_code ec;
    for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().string();
        std::error_code kind_ec;
        if (!is_checkout_id(id) ||
            stdfs::symlink_status(it->path(), kind_ec).type() != stdfs::file_type::directory)
            continue;
        std::optional<std::string> bytes;
        try {
            bytes = read_archive_file(it->path() / WORK_TREE_FILE);
        } catch (const std::system_error&) {
            // A mark that is no regular file (a link planted there) names no work tree.
            continue;
        }
        if (bytes && *bytes == id_text(id, here))
            return id;
    }
    return std::nullopt;
}

// Whether a name is one of a copy's files: a commit's line, archive file or ledger segment.
bool copy_name(std::string_view name) {
    for (const std::string_view suffix :
         {LINE_SUFFIX, std::string_view(".ledger.jsonl"), std::string_view(".yaml")})
        if (name.ends_with(suffix) &&
            is_valid_commit_hash(name.substr(0, name.size() - suffix.size())))
            return true;
    return false;
}

// Removes the temporary files that writers of copies killed before their rename left, in this
// checkout's folder and in the folder above it (where copies were kept before they had a
// checkout's folder): never one a living writer marks, never another file.
void remove_dead_copy_temps(const stdfs::path& dir) noexcept {
    std::size_t removed = 0;
    for (const stdfs::path& folder : {dir, dir.parent_path()})
        removed += fs::remove_dead_temps_in(folder, copy_name);
    if (removed)
        logger().debug("Removed {} record copy temporary file(s) a killed writer left", removed);
}

// Writes the copy of one record into `dir`: the archive's files of its commit as they stand
// in `attestations_dir`, then the line.
void write_copy(const stdfs::path& dir, const stdfs::path& attestations_dir, const std::string& sha,
                const Json& entry) {
    for (const auto& name : archive_names(sha)) {
        const auto kept = dir / name;
        if (const auto bytes = read_archive_file(attestations_dir / name))
            fs::private_atomic_write(kept, *bytes);
        else
            (void)fs::remove_file(kept);
    }
    fs::private_atomic_write(dir / (sha + std::string(LINE_SUFFIX)),
                             json::dump_default(entry, /*ensure_ascii=*/true) + "\n");
}

// The e-mail between the angle brackets of a git identity line.
std::string email_of(std::string_view ident) {
    const std::size_t open = ident.find('<');
    const std::size_t close = ident.find('>', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos)
        return {};
    return std::string(ident.substr(open + 1, close - open - 1));
}

// Which of `shas` (commits the repository holds) this checkout's committer identity made,
// asked of git in two runs; absent when git cannot tell.
std::optional<std::unordered_set<std::string>>
committed_here(const stdfs::path& repo_root, const std::vector<std::string>& shas) {
    std::unordered_set<std::string> mine;
    if (shas.empty())
        return mine;
    std::string names;
    for (const auto& sha : shas)
        names += sha + "\n";
    git_runner::GitResult ident;
    git_runner::GitResult log;
    try {
        ident = git_runner::run(repo_root, {"var", "GIT_COMMITTER_IDENT"});
        log =
            git_runner::run(repo_root, {"log", "--no-walk=unsorted", "--format=%H %ce", "--stdin"},
                            {.input = names});
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "git could not run");
        return std::nullopt;
    }
    if (!ident.ok() || !log.ok())
        return std::nullopt;
    const std::string email = email_of(ident.out);
    for (const std::string_view line : text::split(log.out, "\n")) {
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos && !email.empty() && line.substr(space + 1) == email)
            mine.emplace(line.substr(0, space));
    }
    return mine;
}

// Moves in the copies kept loose in `root` before copies had a checkout's folder: those are
// this checkout's records still unsent, even where git has replaced the log or the archive
// since. Only a copy of a commit the repository holds that this checkout's committer made,
// whose line the log holds undelivered or not at all, is taken: a template of `git init`
// plants its loose copies there too. The copy taken is removed from `root`.
void adopt_loose_copies(const stdfs::path& repo_root, const stdfs::path& root,
                        const stdfs::path& dir, std::string_view writing) {
    std::vector<std::string> shas;
    std::error_code ec;
    for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string sha = name.size() > LINE_SUFFIX.size()
                                    ? name.substr(0, name.size() - LINE_SUFFIX.size())
                                    : std::string();
        if (name.ends_with(LINE_SUFFIX) && is_valid_commit_hash(sha) && sha != writing)
            shas.push_back(sha);
    }
    if (shas.empty())
        return;
    const auto held = commits_held(repo_root, shas);
    if (!held)
        return;
    std::erase_if(shas, [&](const std::string& sha) { return !held->contains(sha); });
    const auto mine = committed_here(repo_root, shas);
    if (!mine)
        return;
    const stdfs::path log_path = paths::log_jsonl(repo_root);
    const LogIndexScope logged(log_path, shas);
    for (const std::string& sha : shas) {
        const auto kept = kept_line(root / (sha + std::string(LINE_SUFFIX)));
        if (!mine->contains(sha) || !kept || commit_of(*kept) != sha)
            continue;
        if (const auto in_log = logged_entry(log_path, sha); in_log && delivered(*in_log))
            continue;
        for (const auto& name : archive_names(sha)) {
            if (const auto bytes = read_archive_file(root / name))
                fs::private_atomic_write(dir / name, *bytes);
        }
        fs::private_atomic_write(dir / (sha + std::string(LINE_SUFFIX)),
                                 json::dump_default(*kept, /*ensure_ascii=*/true) + "\n");
        remove_copy(root, sha);
    }
}

// Takes in the pending lines written before copies were kept: all but those that came with
// the repository, those of a commit the repository does not hold, and those a loose copy
// taken in holds already. False when git could not tell.
bool adopt_earlier_lines(const stdfs::path& repo_root, const stdfs::path& root,
                         const stdfs::path& dir, std::string_view writing) {
    adopt_loose_copies(repo_root, root, dir, writing);
    const stdfs::path log_path = paths::log_jsonl(repo_root);
    const stdfs::path attestations_dir = paths::attestations_dir(repo_root);
    if (!fs::present(log_path, fs::Links::refuse))
        return true;
    // The record being written gets its copy from its writer: git need not be asked of it.
    std::vector<Json> pending = read_attestation_log(log_path).pending();
    std::erase_if(pending, [&](const Json& line) {
        return line["commit"] == writing ||
               fs::present(dir / (line["commit"].get<std::string>() + std::string(LINE_SUFFIX)));
    });
    if (pending.empty())
        return true;
    const auto foreign = from_repository(repo_root, log_path, attestations_dir, pending);
    std::vector<std::string> shas;
    for (const Json& line : pending)
        shas.push_back(line["commit"].get<std::string>());
    const auto held = foreign ? commits_held(repo_root, shas) : std::nullopt;
    if (!held)
        return false;
    std::size_t taken = 0;
    for (const Json& line : pending) {
        const auto& sha = line["commit"].get_ref<const std::string&>();
        if (foreign->commits.contains(sha) || !held->contains(sha))
            continue;
        write_copy(dir, attestations_dir, sha, line);
        ++taken;
    }
    if (taken < pending.size())
        logger().debug("{} pending line(s) written before copies were kept are not this "
                       "checkout's",
                       pending.size() - taken);
    return true;
}

// Makes this work tree's id and its folder of copies, taking in the earlier lines when the
// work tree held no id at all (one that names another work tree came with a copy of it, and
// so did its lines). The id is written last: one killed before is made again.
std::optional<std::string> make_id(const stdfs::path& repo_root, const stdfs::path& root,
                                   const stdfs::path& file, const WorkTree& here,
                                   std::string_view writing) {
    if (record_path_refusal(repo_root))
        return std::nullopt;
    const sidecar_lock::Guard hold(paths::log_jsonl(repo_root));
    (void)fs::remove_dead_temps(file);
    const KnownId known = known_id(file, here);
    if (known.mine)
        return known.mine;
    if (auto marked = marked_id(root, here))
        return marked;
    auto id = new_checkout_id();
    if (!id)
        return std::nullopt;
    if (auto made = fs::make_dirs(root / *id, 0700); !made)
        made.error().raise();
    fs::private_atomic_write(root / *id / WORK_TREE_FILE, id_text(*id, here));
    if (!known.present && !adopt_earlier_lines(repo_root, root, root / *id, writing))
        return std::nullopt;
    fs::private_atomic_write(file, id_text(*id, here));
    return id;
}

// This checkout's folder of copies, as unsent_dir gives it; `writing` names the commit whose
// record is being kept, when one is.
std::optional<stdfs::path> checkout_dir(const stdfs::path& repo_root, bool make,
                                        std::string_view writing) {
    const auto root = copies_root(repo_root);
    const auto here = root ? this_work_tree(repo_root) : std::nullopt;
    if (!here)
        return std::nullopt;
    const stdfs::path file = paths::platform_dir(repo_root) / CHECKOUT_FILE;
    auto id = known_id(file, *here).mine;
    if (!id)
        id = marked_id(*root, *here);
    if (!id && make) {
        try {
            id = make_id(repo_root, *root, file, *here, writing);
        } catch (const std::exception&) {
            // Made again by the next record or upload; until then no line counts as written here.
            fail_soft::fell_back(logger(), "No checkout id made (best-effort)");
        }
    }
    if (!id)
        return std::nullopt;
    const stdfs::path dir = *root / *id;
    std::error_code ec;
    const auto kind = stdfs::symlink_status(dir, ec).type();
    if (kind != stdfs::file_type::not_found && kind != stdfs::file_type::directory)
        return std::nullopt;
    return dir;
}

} // namespace

std::optional<stdfs::path> unsent_dir(const stdfs::path& repo_root, bool make) {
    return checkout_dir(repo_root, make, {});
}

bool kept_as_written(const stdfs::path& dir, const Json& line) {
    const auto sha = commit_of(line);
    if (!sha)
        return false;
    const auto kept = kept_line(dir / (*sha + std::string(LINE_SUFFIX)));
    return kept && json_equal(undelivered(*kept), undelivered(line));
}

void keep_unsent(const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                 const Json& entry) noexcept {
    try {
        const auto sha = commit_of(entry);
        const auto dir = sha ? checkout_dir(repo_root, /*make=*/true, *sha) : std::nullopt;
        if (!sha || !dir)
            return;
        remove_dead_copy_temps(*dir);
        write_copy(*dir, attestations_dir, *sha, entry);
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
    remove_dead_copy_temps(*dir);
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
    if (replaced.empty())
        return replaced;
    // A copy of a commit the repository does not hold names nothing this checkout made.
    std::vector<std::string> named;
    for (const auto& one : replaced)
        named.push_back(one.line["commit"].get<std::string>());
    const auto held = commits_held(repo_root, named);
    std::erase_if(replaced, [&](const Replaced& one) {
        return !held || !held->contains(one.line["commit"].get<std::string>());
    });
    return replaced;
}

} // namespace korvid::commit_record::detail
