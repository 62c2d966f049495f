// The locked migration of the legacy personal tree and the resolution that decides on it.

#include "korvid/config/legacyhome.hpp"

#include "korvid/platform/settings.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/support/process.hpp"
#include "korvid/support/time.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace korvid::legacyhome {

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

struct Owner {
    long pid = 0;
    std::string host;
    double started = 0;
};

std::optional<Owner> read_owner(const stdfs::path& lock_dir) {
    std::ifstream in(lock_dir / OWNER_FILE);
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

// The lock records who holds it, so that a lock left by a process that died can be told
// from one in use. On this host the owner's liveness decides: a live owner keeps its lock
// however long it runs. An owner on another host, or none recorded (an older client, or a
// lock not yet written), can only be judged by age.
bool lock_is_stale(const stdfs::path& lock_dir, std::string& holder) {
    double now = time::to_epoch_seconds(time::now());
    if (auto owner = read_owner(lock_dir)) {
        holder = "pid " + std::to_string(owner->pid) + " on " + owner->host;
        // A dead owner frees the lock at once. Age frees it too, even from a live pid: after a
        // crash the pid may belong to another process by now, and a lock that never expires
        // would hide part of the personal tree for good.
        if (owner->host == this_host() && !process::pid_alive(static_cast<int>(owner->pid)))
            return true;
        return now - owner->started > STALE_LOCK_SECONDS;
    }
    holder = "unknown owner";
    return exists_any(lock_dir) && age_of(lock_dir, now) > STALE_LOCK_SECONDS;
}

enum class Lock { Held, Busy, Failed };

Lock try_mkdir_lock(const stdfs::path& lock_dir, std::string& error) {
    if (::mkdir(lock_dir.c_str(), 0777) == 0) {
        std::ofstream out(lock_dir / OWNER_FILE);
        out << ::getpid() << ' ' << this_host() << ' ' << std::fixed
            << time::to_epoch_seconds(time::now()) << '\n';
        return Lock::Held;
    }
    if (errno == EEXIST)
        return Lock::Busy;
    error = stdfs::filesystem_error("cannot create directory", lock_dir,
                                    std::error_code(errno, std::generic_category()))
                .what();
    return Lock::Failed;
}

// Replaces a stale lock. One process at a time may judge and replace it, under a second,
// short-lived directory: without that, a process that judged the old lock stale could move
// aside the fresh lock that a faster process had just put in its place.
Lock take_over(const stdfs::path& lock_dir, std::string& error) {
    auto guard = lock_dir;
    guard += ".takeover";
    if (::mkdir(guard.c_str(), 0700) != 0) {
        // Held for an instant only; one this old was left by a process that died holding it.
        if (errno == EEXIST &&
            age_of(guard, time::to_epoch_seconds(time::now())) > STALE_LOCK_SECONDS)
            ::rmdir(guard.c_str());
        return Lock::Busy;
    }
    Lock state = Lock::Busy;
    std::string holder;
    if (lock_is_stale(lock_dir, holder)) {
        std::random_device rd;
        auto aside = lock_dir;
        aside += ".stale-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
        if (::rename(lock_dir.c_str(), aside.c_str()) == 0) {
            std::error_code ec;
            stdfs::remove_all(aside, ec);
            warnings::warn("korvid: took over a stale personal-tree migration lock (" + holder +
                           ")");
            state = try_mkdir_lock(lock_dir, error);
        }
    }
    ::rmdir(guard.c_str());
    return state;
}

Lock acquire(const stdfs::path& lock_dir, std::string& error) {
    Lock state = try_mkdir_lock(lock_dir, error);
    std::string holder;
    if (state != Lock::Busy || !lock_is_stale(lock_dir, holder))
        return state;
    reached(STEP_STALE_LOCK_JUDGED);
    return take_over(lock_dir, error);
}

// Removes the lock unless it was taken over meanwhile (judged stale): then it is another
// process's lock now.
void release(const stdfs::path& lock_dir) {
    auto owner = read_owner(lock_dir);
    if (owner && (owner->pid != ::getpid() || owner->host != this_host()))
        return;
    ::unlink((lock_dir / OWNER_FILE).c_str());
    ::rmdir(lock_dir.c_str());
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
    std::string error;
    if (acquire(lock_dir, error) != Lock::Held)
        return;
    try {
        unstage(staging, legacy);
    } catch (...) {
        release(lock_dir);
        throw;
    }
    release(lock_dir);
}

} // namespace

stdfs::path migrate_locked(const stdfs::path& legacy, const stdfs::path& user) {
    if (exists_any(user))
        return user;
    if (!is_dir(legacy))
        return user;
    reached(3);
    auto backup_dest = backup(legacy);
    auto staging = staging_dir();
    reached(5);
    if (exists_any(staging))
        unstage(staging, legacy);
    if (::mkdir(staging.c_str(), 0700) != 0)
        throw stdfs::filesystem_error("cannot create directory", staging,
                                      std::error_code(errno, std::generic_category()));
    reached(7);
    auto pre_manifest = manifest(legacy, true, true);
    // Raw digests: when two legacy files map to one staged name, the staged file must match
    // the one that actually moved; the other stays in the legacy tree for the drain.
    auto raw = manifest(legacy, false, true);
    reached(8);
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
        reached(80);
    }
    reached(9);
    auto staged_manifest = manifest(staging, false, false);
    reached(10);
    if (staged_manifest != pre_manifest) {
        warnings::warn("korvid: personal-tree migration manifest mismatch \u2014 moving the "
                       "staged files back and keeping the legacy tree. Investigate "
                       "~/.korvid/.backup/ before retrying.");
        unstage(staging, legacy);
        return legacy;
    }
    reached(11);
    if (!move_no_replace(staging, user)) {
        // A writer created the current tree meanwhile: hand everything to the drain.
        unstage(staging, legacy);
        drain_legacy(legacy, user);
        return user;
    }
    reached(12);
    remove_empty_dirs(legacy);
    return user;
}

stdfs::path migrate(const stdfs::path& legacy, const stdfs::path& user) {
    auto lock_dir = lock_dir_path();
    std::string error;
    switch (acquire(lock_dir, error)) {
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
    release(lock_dir);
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

} // namespace korvid::legacyhome
