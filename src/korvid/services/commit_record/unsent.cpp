#include "korvid/services/commit_record/unsent.hpp"

#include "korvid/platform/git_folder.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/services/commit_record/archive.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/services/commit_record/record_path.hpp"
#include "korvid/services/commit_record/upload.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/hash.hpp"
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
    return git_folder::folder(repo_root, "unsent");
}

// What `.korvid/.platform/checkout.json` says: the id, and the work tree it names.
struct IdFile {
    bool present = false; // a file stands there, this work tree's or not
    std::string id;       // empty unless it holds an id korvid makes
    std::string folder;
    std::string inode;
};

// Reads a file that holds an id and the work tree it names: checkout.json, or an id's mark.
IdFile read_id_file(const stdfs::path& file) {
    IdFile read;
    std::optional<std::string> bytes;
    try {
        bytes = read_archive_file(file);
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "A checkout id that is no regular file was passed over");
        read.present = true;
        return read;
    }
    if (!bytes)
        return read;
    read.present = true;
    const auto value =
        text::is_valid_utf8(*bytes) ? json::parse(text::strip(*bytes)) : std::nullopt;
    if (!value || !value->is_object())
        return read;
    const auto text_of = [&](const char* key) {
        const auto found = value->find(key);
        return found != value->end() && found->is_string() ? found->get<std::string>()
                                                           : std::string();
    };
    if (is_checkout_id(text_of("id")))
        read = {true, text_of("id"), text_of("folder"), text_of("inode")};
    return read;
}

constexpr std::string_view WORK_TREE_FILE = "work-tree.json";

std::string id_text(const std::string& id, const WorkTree& here) {
    return json::dump_default(Json{{"id", id}, {"folder", here.folder}, {"inode", here.inode}},
                              /*ensure_ascii=*/true) +
           "\n";
}

// Whether git tracks the work tree's checkout.json: one that came with the repository names no
// checkout, and is left as git wrote it. True when git cannot tell. One git run.
bool id_file_tracked(const stdfs::path& repo_root, const stdfs::path& file) {
    const std::string rel = file.lexically_relative(repo_root).generic_string();
    const auto tracked = tracked_contents(repo_root, {rel});
    return !tracked || tracked->front().has_value();
}

// Writes the work tree's checkout.json, unless git tracks it.
void write_id_file(const stdfs::path& repo_root, const stdfs::path& file, const std::string& id,
                   const WorkTree& here) {
    if (!id_file_tracked(repo_root, file))
        fs::private_atomic_write(file, id_text(id, here));
}

// The id whose folder of copies korvid marked as this work tree's (`work-tree.json`), by its
// folder and its inode both, or by its inode alone when the work tree was moved (the mark is
// brought up to date then). The work tree's own checkout.json can be replaced by a pull that
// brings a teammate's, where the git folder's mark never is; no template knows the inode of
// the work tree it is copied beside. The checkout.json of this work tree (not one git tracks)
// counts besides only when it and the id's mark both name this work tree's folder: a work tree
// put back from a copy at the same place.
std::optional<std::string> marked_id(const stdfs::path& repo_root, const stdfs::path& root,
                                     const WorkTree& here) {
    std::optional<std::string> moved;
    std::vector<std::string> same_folder;
    std::error_code ec;
    for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string id = it->path().filename().string();
        std::error_code kind_ec;
        if (!is_checkout_id(id) ||
            stdfs::symlink_status(it->path(), kind_ec).type() != stdfs::file_type::directory)
            continue;
        // A mark that is no regular file (a link planted there) names no work tree.
        const IdFile mark = read_id_file(it->path() / WORK_TREE_FILE);
        if (mark.id != id)
            continue;
        if (mark.inode == here.inode && mark.folder == here.folder)
            return id;
        if (mark.inode == here.inode)
            moved = id;
        else if (mark.folder == here.folder)
            same_folder.push_back(id);
    }
    const stdfs::path file = paths::platform_dir(repo_root) / CHECKOUT_FILE;
    std::optional<std::string> found = moved;
    if (!found && !same_folder.empty()) {
        const IdFile named = read_id_file(file);
        if (!named.id.empty() && named.folder == here.folder &&
            std::find(same_folder.begin(), same_folder.end(), named.id) != same_folder.end() &&
            !id_file_tracked(repo_root, file))
            found = named.id;
    }
    if (found) {
        try {
            fs::private_atomic_write(root / *found / WORK_TREE_FILE, id_text(*found, here));
            write_id_file(repo_root, file, *found, here);
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "The checkout id's new place was not written");
        }
    }
    return found;
}

// The id checkout.json gives this work tree by its folder and inode both, where the git
// folder holds no copies: the key of the lines it marks as its own. One git tracks names no
// checkout (one git run, only when it names this work tree).
std::optional<std::string> named_id(const stdfs::path& repo_root, const WorkTree& here) {
    const stdfs::path file = paths::platform_dir(repo_root) / CHECKOUT_FILE;
    const IdFile named = read_id_file(file);
    if (named.id.empty() || named.folder != here.folder || named.inode != here.inode ||
        id_file_tracked(repo_root, file))
        return std::nullopt;
    return named.id;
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

// Writes the archive's files of a commit as they stand in `attestations_dir` into the folder of
// copies `dir`: the part of its copy written before its line.
void write_copy_archive(const stdfs::path& dir, const stdfs::path& attestations_dir,
                        const std::string& sha) {
    for (const auto& name : archive_names(sha)) {
        const auto kept = dir / name;
        if (const auto bytes = read_archive_file(attestations_dir / name))
            fs::private_atomic_write(kept, *bytes);
        else
            (void)fs::remove_file(kept);
    }
}

void write_copy_line(const stdfs::path& dir, const std::string& sha, const Json& entry) {
    fs::private_atomic_write(dir / (sha + std::string(LINE_SUFFIX)),
                             json::dump_default(entry, /*ensure_ascii=*/true) + "\n");
}

// Writes the copy of one record into `dir`: the archive's files, then the line.
void write_copy(const stdfs::path& dir, const stdfs::path& attestations_dir, const std::string& sha,
                const Json& entry) {
    write_copy_archive(dir, attestations_dir, sha);
    write_copy_line(dir, sha, entry);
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
        // Sent already only when the log holds this very line delivered: a line of another
        // (a teammate's pulled log) replaced it, and the copy goes up as the new layout's does.
        if (const auto in_log = logged_entry(log_path, sha);
            in_log && delivered(*in_log) && json_equal(undelivered(*in_log), undelivered(*kept)))
            continue;
        // Read whole before anything is written: a copy whose file is a link (a template
        // plants what it likes) is passed over, as its line would be.
        std::vector<std::pair<std::string, std::string>> files;
        try {
            for (const auto& name : archive_names(sha))
                if (auto bytes = read_archive_file(root / name))
                    files.emplace_back(name, std::move(*bytes));
        } catch (const std::system_error&) {
            fail_soft::fell_back(logger(), "A loose copy that is no regular file was passed over");
            continue;
        }
        for (const auto& [name, bytes] : files)
            fs::private_atomic_write(dir / name, bytes);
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

// Takes in the earlier lines, best-effort: the folder is marked already, so the id stands
// whatever the taking in meets, and the record being written still carries its mark.
void adopt_or_not(const stdfs::path& repo_root, const stdfs::path& root, const stdfs::path& dir,
                  std::string_view writing) {
    try {
        if (!adopt_earlier_lines(repo_root, root, dir, writing))
            logger().debug("Earlier lines not taken in: git could not tell which are this "
                           "checkout's");
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Earlier lines not taken in (best-effort)");
    }
}

// Makes this work tree's id and its folder of copies, taking in the earlier lines when the
// work tree held no checkout.json of its own (one that names another work tree came with a copy
// of it, and so did its lines; one git tracks came with the repository and names nothing).
// Where the git folder cannot hold the folder, the id is kept in checkout.json alone, the key
// of the lines this checkout marks as its own, and nothing is taken in; once the folder can be
// made, the same id gets it, and the earlier lines are taken in then. The id is written last: one
// killed before is made again.
std::optional<std::string> make_id(const stdfs::path& repo_root,
                                   const std::optional<stdfs::path>& root, const stdfs::path& file,
                                   const WorkTree& here, std::string_view writing) {
    if (record_path_refusal(repo_root))
        return std::nullopt;
    const sidecar_lock::Guard hold(paths::log_jsonl(repo_root));
    (void)fs::remove_dead_temps(file);
    if (root)
        if (auto marked = marked_id(repo_root, *root, here))
            return marked;
    const IdFile named = read_id_file(file);
    const bool tracked = named.present && id_file_tracked(repo_root, file);
    std::optional<std::string> id;
    if (!tracked && !named.id.empty() && named.folder == here.folder && named.inode == here.inode)
        id = named.id;
    else
        id = new_checkout_id();
    if (!id)
        return std::nullopt;
    bool folder = false;
    std::error_code kind_ec;
    const auto kind =
        root ? stdfs::symlink_status(*root / *id, kind_ec).type() : stdfs::file_type::none;
    // The id's folder is made, or found as a folder: a link planted there is not followed.
    if (kind == stdfs::file_type::not_found || kind == stdfs::file_type::directory) {
        try {
            if (auto made = fs::make_dirs(*root / *id, 0700); !made)
                made.error().raise();
            fs::private_atomic_write(*root / *id / WORK_TREE_FILE, id_text(*id, here));
            folder = true;
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "No folder of copies made for the checkout id");
        }
    }
    // An id checkout.json kept alone while the git folder could hold no copies is this work
    // tree's own, and so are the lines written before it: its first folder takes them in.
    const bool kept_alone =
        kind == stdfs::file_type::not_found && named.present && !tracked && id == named.id;
    if (folder && (!named.present || tracked || kept_alone))
        adopt_or_not(repo_root, *root, *root / *id, writing);
    if (!tracked)
        fs::private_atomic_write(file, id_text(*id, here));
    else if (!folder)
        return std::nullopt; // nowhere to keep it
    return id;
}

// This checkout's id and its folder of copies; `writing` names the commit whose record is
// being kept, when one is.
struct Own {
    std::optional<std::string> id;  // the key of the lines it marks as its own
    std::optional<stdfs::path> dir; // its folder of copies, when the git folder holds one
    bool marked = false;            // the id counts through the mark beside its copies
};

Own own_checkout(const stdfs::path& repo_root, bool make, std::string_view writing) {
    Own own;
    // Outside a repository there is no clone and no copy: every line is this machine's.
    const auto here = repo::find_git_dir(repo_root) ? this_work_tree(repo_root) : std::nullopt;
    if (!here)
        return own;
    const auto root = copies_root(repo_root);
    const stdfs::path file = paths::platform_dir(repo_root) / CHECKOUT_FILE;
    std::optional<std::string> id = root ? marked_id(repo_root, *root, *here) : std::nullopt;
    if (!id && make) {
        try {
            id = make_id(repo_root, root, file, *here, writing);
        } catch (const std::exception&) {
            // Made again by the next record or upload; until then no line counts as written here.
            fail_soft::fell_back(logger(), "No checkout id made (best-effort)");
        }
    }
    bool named = false;
    if (!id) {
        id = named_id(repo_root, *here);
        named = id.has_value();
    }
    own.id = id;
    if (!id || !root)
        return own;
    const stdfs::path dir = *root / *id;
    std::error_code ec;
    if (stdfs::symlink_status(dir, ec).type() != stdfs::file_type::directory)
        return own;
    const IdFile mark = read_id_file(dir / WORK_TREE_FILE);
    if (named && !mark.present) {
        // A folder made before folders were marked, which checkout.json names by this work
        // tree's inode too: no template knows that, so the folder is this work tree's.
        try {
            fs::private_atomic_write(dir / WORK_TREE_FILE, id_text(*id, *here));
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "The folder of copies was not marked");
            return own;
        }
    } else if (mark.id != *id) {
        return own;
    }
    own.dir = dir;
    own.marked = true;
    return own;
}

constexpr std::string_view MARK_KEY = "checkout_mark";

// Runs one step of keeping a record's copy, which says whether it kept it. Nothing when it
// did; else why not: `gave_up` where it gave up without an error, and for an error the
// system's reason alone, the same for each record, so that the commit says it once (the
// error's kind where the system gave none).
template <typename Step>
std::optional<std::string> copy_failure(Step&& step, std::string_view gave_up) {
    try {
        if (step())
            return std::nullopt;
        return std::string(gave_up);
    } catch (const std::exception& e) {
        std::string why = os_error_reason(e);
        if (why.empty())
            why = error_class_name(e);
        return why;
    }
}

// The line as its mark covers it: its delivery marks and its mark aside.
std::string marked_text(const Json& line) {
    Json bare = undelivered(line);
    bare.erase(std::string(MARK_KEY));
    return json::dump_default(bare, /*ensure_ascii=*/true);
}

// The mark of a line written under the checkout id `key`: a keyed digest (nested, so that no
// line can be extended to another of the same mark), which no clone can make without the id.
std::string mark_of(const std::string& key, const Json& line) {
    return hash::sha256_hex("korvid checkout mark\n" + key + "\n" +
                            hash::sha256_hex(key + "\n" + marked_text(line)));
}

} // namespace

std::optional<stdfs::path> unsent_dir(const stdfs::path& repo_root, bool make) {
    return own_checkout(repo_root, make, {}).dir;
}

bool kept_as_written(const stdfs::path& dir, const Json& line) {
    const auto sha = commit_of(line);
    if (!sha)
        return false;
    const auto kept = kept_line(dir / (*sha + std::string(LINE_SUFFIX)));
    return kept && json_equal(undelivered(*kept), undelivered(line));
}

RecordCopy::RecordCopy(const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                       const Json& entry, bool keep) noexcept
    : repo_root_(repo_root), entry_(entry), line_(entry) {
    const auto sha = keep ? commit_of(entry) : std::nullopt;
    if (!sha)
        return;
    sha_ = *sha;
    const auto why = copy_failure(
        [&] {
            const Own own = own_checkout(repo_root, /*make=*/true, sha_);
            // Marked before it is appended: a line whose copy then fails, or whose writer is
            // killed between the line and its copy, still goes up, and no rewrite of the log is
            // needed when the git folder is the one failing.
            if (own.id)
                line_[std::string(MARK_KEY)] = mark_of(*own.id, entry_);
            if (!own.dir)
                return false;
            remove_dead_copy_temps(*own.dir);
            // An earlier record's line goes before the new archive part: beside it, that line
            // would read as a record git replaced, and go up stale.
            std::error_code ec;
            stdfs::remove(*own.dir / (sha_ + std::string(LINE_SUFFIX)), ec);
            if (ec)
                throw std::system_error(ec, "removing the earlier copy of the line");
            write_copy_archive(*own.dir, attestations_dir, sha_);
            dir_ = own.dir;
            return true;
        },
        "no folder of copies can be made there");
    if (why)
        failed(*why);
}

void RecordCopy::failed(std::string_view why) const noexcept {
    try {
        // Outside a repository no copy is kept, and every line of the log is this machine's.
        if (!repo::find_git_dir(repo_root_))
            return;
        if (line_.contains(MARK_KEY))
            warnings::warn(fmt::format("korvid could not keep its own copy of a commit record "
                                       "under the git folder ({}): the record goes up from the "
                                       "log, and a pull that replaces the log would lose it",
                                       why));
        else
            warnings::warn(fmt::format("korvid could not keep its own copy of a commit record "
                                       "under the git folder, nor an id of this checkout to "
                                       "mark it with ({}): the record may be held back from "
                                       "upload as one this checkout did not write",
                                       why));
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The record's own copy was not kept (best-effort)");
    }
}

void RecordCopy::line_written() const noexcept {
    if (!dir_)
        return;
    const auto why = copy_failure(
        [&] {
            write_copy_line(*dir_, sha_, line_);
            return true;
        },
        {});
    // The line stands without its copy, marked as this checkout's (a folder of copies has an
    // id): it goes up from the log.
    if (why)
        failed(*why);
}

std::vector<std::string> mark_keys(const stdfs::path& repo_root) {
    std::vector<std::string> keys;
    try {
        const Own own = own_checkout(repo_root, /*make=*/false, {});
        if (own.marked)
            keys.push_back(*own.id);
        const auto here = this_work_tree(repo_root);
        const auto named = here ? named_id(repo_root, *here) : std::nullopt;
        if (named && (keys.empty() || keys.front() != *named))
            keys.push_back(*named);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "No checkout mark can be checked");
    }
    return keys;
}

bool carries_mark(const Json& line) {
    const auto mark = line.is_object() ? line.find(MARK_KEY) : line.end();
    return mark != line.end() && mark->is_string();
}

bool marked_with(const Json& line, const std::vector<std::string>& keys) {
    if (!carries_mark(line))
        return false;
    const auto& mark = line.find(MARK_KEY)->get_ref<const std::string&>();
    return std::any_of(keys.begin(), keys.end(),
                       [&](const std::string& key) { return mark_of(key, line) == mark; });
}

Json without_mark(Json line) {
    if (line.is_object())
        line.erase(std::string(MARK_KEY));
    return line;
}

std::unordered_set<std::string> delivered_since(const stdfs::path& log_path,
                                                const std::vector<Json>& lines) {
    std::vector<std::string> shas;
    for (const Json& line : lines)
        if (const auto sha = commit_of(line))
            shas.push_back(*sha);
    const LogIndexScope logged(log_path, shas);
    std::unordered_set<std::string> found;
    for (const Json& line : lines) {
        const auto sha = commit_of(line);
        const auto now = sha ? logged_entry(log_path, *sha) : std::nullopt;
        if (now && delivered(*now) && json_equal(undelivered(*now), undelivered(line)))
            found.insert(*sha);
    }
    return found;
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
    std::optional<std::vector<std::string>> keys;
    for (const std::string& sha : shas) {
        auto kept = kept_line(*dir / (sha + std::string(LINE_SUFFIX)));
        if (!kept || commit_of(*kept) != sha)
            continue;
        const auto in_log = logged_entry(log_path, sha);
        const bool log_same = in_log && json_equal(undelivered(*in_log), undelivered(*kept));
        const auto [archive_name, ledger_name] = archive_names(sha);
        const bool archive_same = same_file(attestations_dir / archive_name, *dir / archive_name) &&
                                  same_file(attestations_dir / ledger_name, *dir / ledger_name);
        // A line delivered as kept went up, from the log or from this copy; another upload
        // may be removing the copy's files meanwhile, so the archive's are not asked then.
        if (log_same && delivered(*in_log)) {
            remove_copy(*dir, sha);
            continue;
        }
        if (log_same && archive_same)
            continue;
        // A log line this checkout marked, beside the archive its copy holds, was written after
        // the copy's line (an upgrade whose line's copy failed): the copy is the stale one.
        if (!log_same && in_log && archive_same && carries_mark(*in_log)) {
            if (!keys)
                keys = mark_keys(repo_root);
            if (marked_with(*in_log, *keys)) {
                remove_copy(*dir, sha);
                continue;
            }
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
