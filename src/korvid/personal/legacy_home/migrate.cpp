// The locked migration of the legacy personal tree and the resolution that decides on it.

#include "korvid/personal/legacy_home/legacy_home.hpp"

#include "korvid/platform/settings/settings.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/process.hpp"
#include "korvid/support/time.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace korvid::legacy_home {

namespace detail {

namespace {

using namespace std::string_literals;

// The host as the owner record names it ("-" when it has no name).
std::string this_host() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0')
        return "-";
    return buf;
}

const char* OWNER_FILE = "owner";
// Marks the name of a lock folder on its way into place or out of it (see place_owned_dir).
const char* PENDING_MARK = ".pending-";

struct Owner {
    long pid = 0;
    std::string host;
    double started = 0;
};

// The owner record as written: "<pid> <host> <start time>".
std::string new_owner_record() {
    std::ostringstream out;
    out << ::getpid() << ' ' << this_host() << ' ' << std::fixed
        << time::to_epoch_seconds(time::now()) << '\n';
    return out.str();
}

std::optional<std::string> read_record(const stdfs::path& lock_dir) {
    return fs::read_file(lock_dir / OWNER_FILE, 4096);
}

std::optional<Owner> parse_owner(const std::optional<std::string>& record) {
    if (!record)
        return std::nullopt;
    std::istringstream in(*record);
    Owner owner;
    if (in >> owner.pid >> owner.host >> owner.started)
        return owner;
    return std::nullopt;
}

double age_of(const stdfs::path& p, double now) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return 0;
    return now - static_cast<double>(st.st_mtim.tv_sec);
}

// What a look at a lock folder found: whether it is stale, the owner record it held (the
// removal checks that it still holds the same one) and its holder in words.
struct Verdict {
    bool stale = false;
    std::optional<std::string> record;
    std::string holder;
};

// The lock records who holds it, so that a lock left by a process that died can be told
// from one in use. On this host the owner's liveness decides: a live owner keeps its lock
// however long it runs. An owner on another host, or none recorded (an older client), can
// only be judged by age.
Verdict judge(const stdfs::path& lock_dir) {
    Verdict verdict;
    double now = time::to_epoch_seconds(time::now());
    verdict.record = read_record(lock_dir);
    if (auto owner = parse_owner(verdict.record)) {
        verdict.holder = "pid " + std::to_string(owner->pid) + " on " + owner->host;
        // A dead owner frees the lock at once. Age frees it too, even from a live pid: after a
        // crash the pid may belong to another process by now, and a lock that never expires
        // would hide part of the personal tree for good.
        verdict.stale =
            (owner->host == this_host() && !process::pid_alive(static_cast<int>(owner->pid))) ||
            now - owner->started > STALE_LOCK_SECONDS;
        return verdict;
    }
    verdict.holder = "unknown owner";
    verdict.stale = exists_any(lock_dir) && age_of(lock_dir, now) > STALE_LOCK_SECONDS;
    return verdict;
}

// A unique name beside `dir` for a lock folder that is not (or no longer) in place.
stdfs::path pending_path(const stdfs::path& dir) {
    std::random_device rd;
    auto pending = dir;
    pending += PENDING_MARK + std::to_string(::getpid()) + "-" + std::to_string(rd());
    return pending;
}

enum class Lock { Held, Busy, Failed };

// Puts a folder holding this process's owner record at `dir` in one step: the record is
// written into a private folder, which then moves into place. A process that dies at any
// moment leaves either no lock or one that names it, never one without an owner (which only
// age could clear). `record` receives the record written.
Lock place_owned_dir(const stdfs::path& dir, std::string& record, std::string& error) {
    const auto pending = pending_path(dir);
    record = new_owner_record();
    if (::mkdir(pending.c_str(), 0700) != 0) {
        error = stdfs::filesystem_error("cannot create directory", pending,
                                        std::error_code(errno, std::generic_category()))
                    .what();
        return Lock::Failed;
    }
    std::error_code ignored;
    if (!fs::create_exclusive(pending / OWNER_FILE, record, 0644)) {
        error = "cannot record the owner in " + pending.string();
        stdfs::remove_all(pending, ignored);
        return Lock::Failed;
    }
    reached(Step::LockPrepared);
    try {
        if (move_no_replace(pending, dir))
            return Lock::Held;
        stdfs::remove_all(pending, ignored);
        return Lock::Busy;
    } catch (const std::exception& e) {
        error = e.what();
        stdfs::remove_all(pending, ignored);
        return Lock::Failed;
    }
}

// Removes the lock folder at `dir` when it still holds `record` (absent: no record), and
// leaves anyone else's. The folder moves aside in one step before it is emptied, so a process
// that dies meanwhile leaves no lock behind, only a set-aside folder for the sweep.
bool remove_owned_dir(const stdfs::path& dir, const std::optional<std::string>& record) {
    if (read_record(dir) != record)
        return false;
    const auto aside = pending_path(dir);
    if (::rename(dir.c_str(), aside.c_str()) != 0)
        return false;
    if (read_record(aside) != record) {
        // Replaced between the look and the move: it is someone else's, and goes back.
        try {
            (void)move_no_replace(aside, dir);
        } catch (const std::exception&) {
            fail_soft::fell_back(logger(), "migration lock {} not put back", dir.string());
        }
        return false;
    }
    reached(Step::LockSetAside);
    std::error_code ignored;
    stdfs::remove_all(aside, ignored);
    return true;
}

// Removes the folders that processes which died left on their way into or out of a lock.
void sweep_pending(const stdfs::path& lock_dir) {
    const std::string prefix = lock_dir.filename().string();
    std::error_code ec;
    for (stdfs::directory_iterator it(lock_dir.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.find(PENDING_MARK) != std::string::npos &&
            judge(it->path()).stale) {
            std::error_code ignored;
            stdfs::remove_all(it->path(), ignored);
        }
    }
}

// Replaces a stale lock. One process at a time may judge and replace it, under a second,
// short-lived lock folder: without that, a process that judged the old lock stale could move
// aside the fresh lock that a faster process had just put in its place.
Lock take_over(const stdfs::path& lock_dir, std::string& record, std::string& error) {
    auto guard = lock_dir;
    guard += ".takeover";
    std::string guard_record, guard_error;
    Lock guard_state = place_owned_dir(guard, guard_record, guard_error);
    if (guard_state == Lock::Busy) {
        // Held for an instant only: one whose owner is gone, or this old, was left by a
        // process that died holding it.
        const Verdict verdict = judge(guard);
        if (verdict.stale && remove_owned_dir(guard, verdict.record))
            guard_state = place_owned_dir(guard, guard_record, guard_error);
    }
    if (guard_state != Lock::Held)
        return Lock::Busy;
    Lock state = Lock::Busy;
    // Judged again under the guard: another process may have replaced it meanwhile.
    const Verdict verdict = judge(lock_dir);
    if (verdict.stale && remove_owned_dir(lock_dir, verdict.record)) {
        warnings::warn("korvid: took over a stale personal-tree migration lock (" + verdict.holder +
                       ")");
        state = place_owned_dir(lock_dir, record, error);
    }
    remove_owned_dir(guard, guard_record);
    return state;
}

const char* state_name(Lock state) {
    switch (state) {
    case Lock::Held:
        return "held";
    case Lock::Busy:
        return "busy";
    case Lock::Failed:
        break;
    }
    return "failed";
}

Lock acquire(const stdfs::path& lock_dir, std::string& record, std::string& error) {
    sweep_pending(lock_dir);
    Lock state = place_owned_dir(lock_dir, record, error);
    if (state == Lock::Busy) {
        const Verdict verdict = judge(lock_dir);
        logger().debug("migration lock held by {}{}", verdict.holder,
                       verdict.stale ? ", judged stale" : "");
        if (verdict.stale) {
            reached(Step::StaleLockJudged);
            state = take_over(lock_dir, record, error);
        }
    }
    logger().debug("migration lock {}: {}{}", lock_dir.string(), state_name(state),
                   error.empty() ? "" : " (" + error + ")");
    return state;
}

// Removes the lock unless it was taken over meanwhile (judged stale): then it is another
// process's lock now.
void release(const stdfs::path& lock_dir, const std::string& record) {
    const bool removed = remove_owned_dir(lock_dir, record);
    logger().debug("migration lock {}: {}", lock_dir.string(),
                   removed ? "released" : "taken over meanwhile, left to its new owner");
}

stdfs::path staging_dir() {
    return settings::get_config_dir() / std::string(STAGING_DIRNAME);
}

stdfs::path lock_dir_path() {
    return settings::get_config_dir() / std::string(LOCK_DIRNAME);
}

// Puts staged files back into the legacy tree and removes what is left of the staging tree.
// A staged file whose legacy place is taken is an older copy: the backup holds it.
void unstage(const stdfs::path& staging, const stdfs::path& legacy) {
    salvage_staging(staging, legacy);
    std::error_code ec;
    stdfs::remove_all(staging, ec);
}

// A staging tree nobody is migrating (left by a crash, or by a swap that found a current
// tree already in place) goes back to the legacy tree, from where the drain takes it.
void recover_orphan_staging(const stdfs::path& legacy) {
    auto staging = staging_dir();
    if (!exists_any(staging))
        return;
    auto lock_dir = lock_dir_path();
    std::string record, error;
    if (acquire(lock_dir, record, error) != Lock::Held)
        return;
    try {
        unstage(staging, legacy);
    } catch (...) {
        release(lock_dir, record);
        throw;
    }
    release(lock_dir, record);
}

} // namespace

stdfs::path migrate_locked(const stdfs::path& legacy, const stdfs::path& user) {
    if (exists_any(user))
        return user;
    if (!is_dir(legacy))
        return user;
    reached(Step::Started);
    auto backup_dest = backup(legacy);
    auto staging = staging_dir();
    reached(Step::BackedUp);
    if (exists_any(staging))
        unstage(staging, legacy);
    if (::mkdir(staging.c_str(), 0700) != 0)
        throw stdfs::filesystem_error("cannot create directory", staging,
                                      std::error_code(errno, std::generic_category()));
    reached(Step::StagingMade);
    auto pre_manifest = manifest(legacy, true, true);
    // Raw digests: when two legacy files map to one staged name, the staged file must match
    // the one that actually moved; the other stays in the legacy tree for the drain.
    auto raw = manifest(legacy, false, true);
    reached(Step::Listed);
    for (const auto& [path, rel, residue] : iter_moveable(legacy)) {
        if (!exists_any(path))
            continue; // removed by its writer since the walk
        if (residue) {
            trash_residue(path, rel);
            continue;
        }
        auto key = remap_first_segment(rel);
        auto target = staging / key;
        stdfs::create_directories(target.parent_path());
        if (move_no_replace(path, target)) {
            if (auto it = raw.find(rel.generic_string()); it != raw.end())
                pre_manifest[key.generic_string()] = it->second;
        }
        reached(Step::FileStaged);
    }
    reached(Step::Staged);
    auto staged_manifest = manifest(staging, false, false);
    reached(Step::StagedListed);
    if (staged_manifest != pre_manifest) {
        warnings::warn("korvid: personal-tree migration manifest mismatch \u2014 moving the "
                       "staged files back and keeping the legacy tree. Investigate "
                       "~/.korvid/.backup/ before retrying.");
        unstage(staging, legacy);
        return legacy;
    }
    reached(Step::Verified);
    if (!move_no_replace(staging, user)) {
        // A writer created the current tree meanwhile: hand everything to the drain.
        unstage(staging, legacy);
        drain_legacy(legacy, user);
        return user;
    }
    reached(Step::Swapped);
    remove_empty_dirs(legacy);
    return user;
}

stdfs::path migrate(const stdfs::path& legacy, const stdfs::path& user) {
    auto lock_dir = lock_dir_path();
    std::string record, error;
    switch (acquire(lock_dir, record, error)) {
    case Lock::Busy:
        return legacy;
    case Lock::Failed:
        warnings::warn("korvid: could not acquire personal-tree migration lock: " + error +
                       "; using legacy path");
        return legacy;
    case Lock::Held:
        break;
    }
    stdfs::path result = legacy;
    try {
        result = migrate_locked(legacy, user);
    } catch (const std::exception& e) {
        warnings::warn("korvid: personal-tree migration failed ("s + e.what() +
                       "); using legacy path");
    }
    release(lock_dir, record);
    return result;
}

stdfs::path resolve_user_dir_unguarded() {
    auto user = user_dir_path();
    auto legacy = legacy_dir();
    if (is_dir(user)) {
        try {
            recover_orphan_staging(legacy);
            if (is_dir(legacy))
                drain_legacy(legacy, user);
        } catch (const std::exception& e) {
            // The current tree is still the right answer; the files not yet moved stay put.
            warnings::warn("korvid: draining the legacy personal tree failed ("s + e.what() +
                           "); using the current tree");
        }
        return user;
    }
    if (is_dir(legacy))
        return migrate(legacy, user);
    return user;
}

} // namespace detail

stdfs::path resolve_user_dir() {
    try {
        return detail::resolve_user_dir_unguarded();
    } catch (const std::exception& e) {
        warnings::warn(std::string("korvid: personal-tree resolution failed (") + e.what() +
                       "); using legacy path");
        return detail::legacy_dir();
    }
}

} // namespace korvid::legacy_home
