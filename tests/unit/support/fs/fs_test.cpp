#include "korvid/support/fs/fs.hpp"

#include "testkit/paused_writer.hpp"
#include "testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = korvid::fs;
namespace stdfs = std::filesystem;
using korvid::testkit::TempDir;

mode_t mode_of(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::set<std::string> names_in(const stdfs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Sets the process umask for one test and restores it.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

  private:
    mode_t old_;
};

// Runs `body` in a forked child; returns the child's pid. The child exits 0 when body
// returns true.
template <typename F> pid_t fork_child(F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    return pid;
}

int wait_child(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FsMakeDirs, CreatesMissingLevelsWithModeAndLeavesExistingAlone) {
    TempDir tmp;
    const ScopedUmask mask(022);
    ::chmod(tmp.path().c_str(), 0751);
    EXPECT_TRUE(fs::make_dirs(tmp / "a/b/c/", 0700));
    EXPECT_EQ(mode_of(tmp / "a"), 0700u);
    EXPECT_EQ(mode_of(tmp / "a/b/c"), 0700u);
    EXPECT_EQ(mode_of(tmp.path()), 0751u);
    // The umask applies as for mkdir(2).
    EXPECT_TRUE(fs::make_dirs(tmp / "open/x", 0777));
    EXPECT_EQ(mode_of(tmp / "open/x"), 0755u);
    EXPECT_TRUE(fs::make_dirs(tmp / "a/b")); // already there
    korvid::testkit::write_file(tmp / "file", "x");
    EXPECT_FALSE(fs::make_dirs(tmp / "file"));
    EXPECT_FALSE(fs::make_dirs(tmp / "file/sub"));
}

TEST(FsReadFile, ReadsCapsAndRefuses) {
    TempDir tmp;
    korvid::testkit::write_file(tmp / "f", std::string("ab\0cd", 5));
    EXPECT_EQ(fs::read_file(tmp / "f"), std::string("ab\0cd", 5));
    EXPECT_EQ(fs::read_file(tmp / "f", 2), "ab");
    korvid::testkit::write_file(tmp / "empty", "");
    EXPECT_EQ(fs::read_file(tmp / "empty"), "");
    EXPECT_FALSE(fs::read_file(tmp / "missing"));
    EXPECT_FALSE(fs::read_file(tmp.path()));
    // A FIFO with no writer would block a plain read forever.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(fs::read_file(tmp / "fifo"));
}

// Valid text reads the same under both policies; bytes that are not UTF-8 are refused with the
// first bad byte and its offset, or read with each bad sequence as U+FFFD.
TEST(FsReadText, EachPolicyOnValidInvalidAndUnreadableFiles) {
    using fs::InvalidUtf8;
    TempDir tmp;
    const auto at = [&tmp](const char* name, std::string_view bytes) {
        korvid::testkit::write_file(tmp / name, std::string(bytes));
        return tmp / name;
    };
    struct Row {
        const char* what;
        stdfs::path file;
        std::optional<std::string> replaced; // the text under Replace; absent: a failure
        std::optional<std::string> refused;  // Refuse's reason; absent: the text as Replace reads
        int code;                            // the errno of a failure under both
    } rows[] = {
        {"valid, several scripts", at("ok", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n"),
         "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n", std::nullopt, 0},
        {"empty", at("empty", ""), "", std::nullopt, 0},
        {"a stray byte",
         at("stray", "ab\xff"
                     "cd"),
         "ab\xef\xbf\xbd"
         "cd",
         (tmp / "stray").string() + ": byte 0xff at position 2 is not UTF-8", EILSEQ},
        {"a sequence cut at the end", at("cut", "xy\xe2\x82"), "xy\xef\xbf\xbd",
         (tmp / "cut").string() + ": byte 0xe2 at position 2 is not UTF-8", EILSEQ},
        {"an overlong form after valid text", at("overlong", "\xc3\xa9\xc0\xaf"),
         "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd",
         (tmp / "overlong").string() + ": byte 0xc0 at position 2 is not UTF-8", EILSEQ},
        {"missing", tmp / "missing", std::nullopt, "cannot open " + (tmp / "missing").string(),
         ENOENT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto replaced = fs::read_text(row.file, InvalidUtf8::Replace);
        const auto refused = fs::read_text(row.file, InvalidUtf8::Refuse);
        if (row.replaced) {
            ASSERT_TRUE(replaced) << replaced.error().message();
            EXPECT_EQ(*replaced, *row.replaced);
        } else {
            ASSERT_FALSE(replaced);
            EXPECT_EQ(replaced.error().code, row.code);
        }
        if (!row.refused) {
            ASSERT_TRUE(refused) << refused.error().message();
            EXPECT_EQ(*refused, *row.replaced);
        } else {
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().code, row.code);
            EXPECT_EQ(refused.error().doing, *row.refused);
        }
    }
}

// Each failure says what was being done, on which path, and the system's reason.
TEST(FsReasons, EachFailureCarriesItsErrnoAndWhatWasBeingDone) {
    TempDir tmp;
    korvid::testkit::write_file(tmp / "file", "x");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    stdfs::create_symlink(tmp / "nowhere", tmp / "link");
    const auto p = [&tmp](const char* rel) { return (tmp / rel).string(); };
    const auto failure_of = [](const auto& result) -> korvid::SysError {
        if (result)
            return {0, "(succeeded)"};
        return result.error();
    };
    struct Row {
        const char* what;
        korvid::SysError got;
        int code;
        std::string doing;
    } rows[] = {
        {"read, missing", failure_of(fs::read_file(tmp / "missing")), ENOENT,
         "cannot open " + p("missing")},
        {"read, a directory", failure_of(fs::read_file(tmp.path())), EISDIR,
         "cannot read " + tmp.path().string()},
        {"read, a pipe", failure_of(fs::read_file(tmp / "fifo")), EINVAL,
         "refusing to read a pipe or socket: " + p("fifo")},
        {"make_dirs, a file in the way", failure_of(fs::make_dirs(tmp / "file")), ENOTDIR,
         "cannot create the directory " + p("file")},
        {"make_dirs, below a file", failure_of(fs::make_dirs(tmp / "file/sub")), ENOTDIR,
         "cannot create the directory " + p("file/sub")},
        {"create_exclusive, taken", failure_of(fs::create_exclusive(tmp / "file", "y")), EEXIST,
         "cannot create " + p("file")},
        {"create_exclusive, a link", failure_of(fs::create_exclusive(tmp / "link", "y")), EEXIST,
         "cannot create " + p("link")},
        {"create_exclusive, no folder", failure_of(fs::create_exclusive(tmp / "no/dir", "y")),
         ENOENT, "cannot create " + p("no/dir")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.got.code, row.code) << row.got.message();
        EXPECT_EQ(row.got.doing, row.doing);
        EXPECT_EQ(row.got.message(), row.doing + ": " + std::generic_category().message(row.code));
    }
    EXPECT_EQ(fs::read_file(tmp / "file"), "x");
}

TEST(FsAtomicWrite, ReplacesWithExactModesAndLeavesNoTemporary) {
    TempDir tmp;
    const ScopedUmask mask(022);
    const auto target = tmp / "deep/dir/file.json";
    fs::atomic_write(target, "one");
    EXPECT_EQ(fs::read_file(target), "one");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(mode_of(tmp / "deep"), 0755u);
    fs::atomic_write(target, "two, longer");
    EXPECT_EQ(fs::read_file(target), "two, longer");
    EXPECT_EQ(names_in(tmp / "deep/dir"), std::set<std::string>{"file.json"});

    // Private files are 0600 whatever the umask allows, with 0700 parents.
    const ScopedUmask open_mask(0);
    const auto secret = tmp / "private/sub/key";
    fs::private_atomic_write(secret, "s3cret");
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(mode_of(tmp / "private"), 0700u);
    EXPECT_EQ(mode_of(tmp / "private/sub"), 0700u);
    // Rewriting an existing, looser file still ends 0600 (a new inode, created private).
    ::chmod(secret.c_str(), 0666);
    fs::private_atomic_write(secret, "again");
    EXPECT_EQ(mode_of(secret), 0600u);
    EXPECT_EQ(fs::read_file(secret), "again");

    fs::WriteOptions synced;
    synced.fsync = true;
    fs::atomic_write(tmp / "synced", "data", synced);
    EXPECT_EQ(fs::read_file(tmp / "synced"), "data");
}

TEST(FsAtomicWrite, FailuresThrowAndCleanUp) {
    TempDir tmp;
    stdfs::create_directories(tmp / "target-is-dir/inner");
    EXPECT_THROW(fs::atomic_write(tmp / "target-is-dir", "x"), stdfs::filesystem_error);
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"target-is-dir"});

    korvid::testkit::write_file(tmp / "plain", "x");
    EXPECT_THROW(fs::atomic_write(tmp / "plain/child", "x"), stdfs::filesystem_error);
    fs::WriteOptions no_parents;
    no_parents.make_parents = false;
    try {
        fs::atomic_write(tmp / "absent/child", "x", no_parents);
        FAIL() << "no exception";
    } catch (const stdfs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1(), tmp / "absent/child");
    }
    EXPECT_FALSE(stdfs::exists(tmp / "absent"));
}

TEST(FsAtomicWrite, ReplacesASymlinkNotItsTarget) {
    TempDir tmp;
    korvid::testkit::write_file(tmp / "elsewhere", "precious");
    stdfs::create_symlink(tmp / "elsewhere", tmp / "link");
    fs::atomic_write(tmp / "link", "new");
    EXPECT_FALSE(stdfs::is_symlink(tmp / "link"));
    EXPECT_EQ(fs::read_file(tmp / "link"), "new");
    EXPECT_EQ(fs::read_file(tmp / "elsewhere"), "precious");
}

TEST(FsAtomicWrite, TemporaryNamesAreUnpredictableAndLinksThereAreNotFollowed) {
    TempDir tmp;
    const auto target = tmp / "file";
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        const auto temp = fs::detail::temp_path_for(target);
        EXPECT_EQ(temp.parent_path(), tmp.path());
        EXPECT_EQ(temp.filename().string().rfind(".file.", 0), 0u) << temp;
        names.insert(temp.filename().string());
    }
    EXPECT_EQ(names.size(), 50u);
    // A very long target name still gives a usable temporary name.
    fs::atomic_write(tmp / std::string(255, 'n'), "long");

    // A link planted at the temporary name, to an existing file or to a missing one, is
    // neither written through nor used to create its target.
    korvid::testkit::write_file(tmp / "victim", "keep");
    stdfs::create_symlink(tmp / "victim", tmp / "planted");
    stdfs::create_symlink(tmp / "created-through-link", tmp / "dangling");
    for (const char* link : {"planted", "dangling"}) {
        errno = 0;
        EXPECT_EQ(fs::detail::open_new_file(tmp / link, 0644), -1) << link;
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(fs::read_file(tmp / "victim"), "keep");
    EXPECT_FALSE(stdfs::exists(tmp / "created-through-link"));
}

namespace {

// Two processes rewrite `target` with one of two contents (`writes` times each) while this
// one reads it `reads` times, running `between` before each read. Every writer must finish
// without a failed write; the answer is how many reads met neither content whole.
int torn_reads_among_racing_writers(const stdfs::path& target, std::size_t size, int writes,
                                    int reads, const std::function<void()>& between) {
    const std::string a(size, 'A');
    const std::string b(size, 'B');
    fs::atomic_write(target, a);
    std::vector<pid_t> writers;
    for (const std::string* content : {&a, &b})
        writers.push_back(fork_child([&, content] {
            for (int i = 0; i < writes; ++i)
                fs::atomic_write(target, *content);
            return true;
        }));
    int torn = 0;
    for (int i = 0; i < reads; ++i) {
        between();
        const auto seen = fs::read_file(target);
        if (!seen || (*seen != a && *seen != b))
            ++torn;
    }
    for (const pid_t pid : writers)
        EXPECT_EQ(wait_child(pid), 0);
    return torn;
}

} // namespace

// Two processes rewriting one file: a reader only ever sees one whole version.
TEST(FsAtomicWrite, ConcurrentWritersNeverLeaveATornFile) {
    TempDir tmp;
    const auto target = tmp / "shared";
    EXPECT_EQ(torn_reads_among_racing_writers(target, 256 * 1024, 100, 300, [] {}), 0);
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"shared"});
}

TEST(FsTempNames, OnlyNamesMadeByTheTemporaryFileRuleStandForATarget) {
    const std::string hex = "0123456789abcdef";
    const struct {
        std::string name;
        std::optional<std::string> target;
    } cases[] = {
        {".log.jsonl." + hex + ".tmp", "log.jsonl"},
        {".a." + hex + ".tmp", "a"},
        {".x.y." + hex + ".tmp", "x.y"},
        {"log.jsonl." + hex + ".tmp", std::nullopt},    // not hidden
        {"." + hex + ".tmp", std::nullopt},             // no target name
        {".." + hex + ".tmp", std::nullopt},            // an empty one
        {".a." + hex.substr(1) + ".tmp", std::nullopt}, // 15 digits
        {".a." + hex + "0.tmp", std::nullopt},          // 17 digits
        {".a.0123456789ABCDEF.tmp", std::nullopt},      // not the rule's digits
        {".a.0123456789abcdeg.tmp", std::nullopt},
        {".a-" + hex + ".tmp", std::nullopt}, // no dot before the digits
        {".a." + hex + ".temp", std::nullopt},
        {".a." + hex + ".tmp.bak", std::nullopt},
        {".a." + hex, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto target = fs::detail::temp_target_name(c.name);
        EXPECT_EQ(target ? std::optional<std::string>(*target) : std::nullopt, c.target) << c.name;
    }
    // Every name the rule makes reads back as its target, cut as the rule cuts it.
    for (const std::string& name : {std::string("config.yaml"), std::string(200, 'n')})
        EXPECT_EQ(fs::detail::temp_target_name(
                      fs::detail::temp_path_for(stdfs::path("/d") / name).filename().string()),
                  name.substr(0, fs::detail::TEMP_NAME_KEEP));
}

// What writers killed mid-write leave of one file goes; a living writer's, other files' and
// what only looks like such a file stay.
TEST(FsRemoveDeadTemps, RemovesOnlyWhatKilledWritersOfTheFileLeft) {
    TempDir tmp;
    const auto target = tmp / "log.jsonl";
    korvid::testkit::write_file(target, "old\n");
    korvid::testkit::PausedWriter killed(target, "killed\n");
    korvid::testkit::PausedWriter living(target, "living\n");
    korvid::testkit::PausedWriter other_living(tmp / "ledger.jsonl", "other\n");
    korvid::testkit::PausedWriter other_killed(tmp / "log.jsonl.bak", "other\n");
    killed.kill();
    other_killed.kill();
    // One left by an older writer that put no mark on its file, by the same naming rule.
    const auto unmarked = fs::detail::temp_path_for(target);
    korvid::testkit::write_file(unmarked, "half");
    // The rule's name on what no writer makes: a folder, and a link to a file it must not
    // remove.
    const auto folder = fs::detail::temp_path_for(target);
    stdfs::create_directory(folder);
    const auto link = fs::detail::temp_path_for(target);
    stdfs::create_symlink(tmp / "log.jsonl.bak", link);

    EXPECT_EQ(fs::remove_dead_temps(target), 2u);
    EXPECT_FALSE(stdfs::exists(killed.temp_file()));
    EXPECT_FALSE(stdfs::exists(unmarked));
    for (const auto& stays :
         {living.temp_file(), other_living.temp_file(), other_killed.temp_file(), folder, link})
        EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(stays))) << stays;
    EXPECT_EQ(fs::read_file(target), "old\n");
    // The living writer's write lands whole.
    EXPECT_TRUE(living.finish());
    EXPECT_EQ(fs::read_file(target), "living\n");
    EXPECT_EQ(fs::remove_dead_temps(target), 0u);
}

// A name cut short in its temporary names shares them with longer names: nothing is removed
// for it, so no other file's are.
TEST(FsRemoveDeadTemps, LeavesTheTemporaryFilesOfACutNameAlone) {
    TempDir tmp;
    const std::string cut(fs::detail::TEMP_NAME_KEEP, 'n');
    korvid::testkit::PausedWriter longer(tmp / (cut + "-longer"), "x");
    longer.kill();
    EXPECT_EQ(fs::remove_dead_temps(tmp / cut), 0u);
    EXPECT_EQ(fs::remove_dead_temps(tmp / (cut + "-longer")), 0u);
    EXPECT_TRUE(stdfs::exists(longer.temp_file()));
}

// Writers racing a sweeper that runs between a writer's new file and its mark: no write
// fails, no reader meets a torn file, and nothing stays behind.
TEST(FsRemoveDeadTemps, WritersRacingASweeperNeverLoseAWrite) {
    TempDir tmp;
    const auto target = tmp / "shared";
    EXPECT_EQ(torn_reads_among_racing_writers(target, 64 * 1024, 200, 2000,
                                              [&] { (void)fs::remove_dead_temps(target); }),
              0);
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"shared"});
}

TEST(FsCreateExclusive, CreatesOnceWithModeAndRefusesLinks) {
    TempDir tmp;
    const ScopedUmask mask(022);
    EXPECT_TRUE(fs::create_exclusive(tmp / "lock", "pid 1"));
    EXPECT_EQ(mode_of(tmp / "lock"), 0600u);
    EXPECT_FALSE(fs::create_exclusive(tmp / "lock", "pid 2"));
    EXPECT_EQ(fs::read_file(tmp / "lock"), "pid 1");
    EXPECT_TRUE(fs::create_exclusive(tmp / "shared", "", 0644));
    EXPECT_EQ(mode_of(tmp / "shared"), 0644u);
    stdfs::create_symlink(tmp / "through", tmp / "link");
    EXPECT_FALSE(fs::create_exclusive(tmp / "link", "x"));
    EXPECT_FALSE(stdfs::exists(tmp / "through"));
    EXPECT_FALSE(fs::create_exclusive(tmp / "no/dir", "x"));
}

TEST(FsAppend, AppendsCreatesAndRefusesLinks) {
    TempDir tmp;
    const ScopedUmask mask(022);
    const auto log = tmp / "log.jsonl";
    fs::append(log, "{\"a\":1}\n", 0600);
    fs::append(log, "{\"b\":2}\n");
    EXPECT_EQ(fs::read_file(log), "{\"a\":1}\n{\"b\":2}\n");
    EXPECT_EQ(mode_of(log), 0600u);

    korvid::testkit::write_file(tmp / "bashrc", "keep\n");
    stdfs::create_symlink(tmp / "bashrc", tmp / "linked.jsonl");
    EXPECT_THROW(fs::append(tmp / "linked.jsonl", "evil\n"), stdfs::filesystem_error);
    EXPECT_EQ(fs::read_file(tmp / "bashrc"), "keep\n");
    EXPECT_THROW(fs::append(tmp / "missing/dir/log", "x"), stdfs::filesystem_error);
}

// Appends from several processes interleave by whole records.
TEST(FsAppend, ConcurrentAppendsKeepLinesWhole) {
    TempDir tmp;
    const auto log = tmp / "log";
    std::vector<pid_t> writers;
    for (char c : {'x', 'y', 'z'})
        writers.push_back(fork_child([&, c] {
            const std::string line = std::string(3000, c) + "\n";
            for (int i = 0; i < 200; ++i)
                fs::append(log, line);
            return true;
        }));
    for (const pid_t pid : writers)
        EXPECT_EQ(wait_child(pid), 0);
    const auto content = fs::read_file(log);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->size(), 3u * 200 * 3001);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < content->size(); at += 3001, ++lines) {
        const std::string_view line(content->data() + at, 3001);
        ASSERT_EQ(line.find_first_not_of(line[0]), 3000u) << "line " << lines;
        ASSERT_EQ(line.back(), '\n');
    }
    EXPECT_EQ(lines, 600u);
}

TEST(FsWriteIfChanged, WritesOnlyOnDifference) {
    TempDir tmp;
    const auto file = tmp / "cache.json";
    EXPECT_TRUE(fs::write_if_changed(file, "{}"));
    struct stat before {};
    ::stat(file.c_str(), &before);
    EXPECT_FALSE(fs::write_if_changed(file, "{}"));
    struct stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(fs::write_if_changed(file, "{}\n"));
    EXPECT_TRUE(fs::write_if_changed(file, "{"));
    EXPECT_EQ(fs::read_file(file), "{");
}

TEST(FsRemoveFile, RemovesFilesLinksAndEmptyDirectoriesOnly) {
    TempDir tmp;
    korvid::testkit::write_file(tmp / "f", "x");
    korvid::testkit::write_file(tmp / "full/f", "x");
    stdfs::create_directory(tmp / "empty");
    stdfs::create_symlink(tmp / "f", tmp / "link");
    EXPECT_TRUE(fs::remove_file(tmp / "link"));
    EXPECT_TRUE(stdfs::exists(tmp / "f"));
    EXPECT_TRUE(fs::remove_file(tmp / "f"));
    EXPECT_FALSE(fs::remove_file(tmp / "f"));
    EXPECT_TRUE(fs::remove_file(tmp / "empty"));
    EXPECT_FALSE(fs::remove_file(tmp / "full"));
    EXPECT_TRUE(stdfs::exists(tmp / "full/f"));
}

TEST(FsHomeDir, PrefersHomeThenPasswordDatabase) {
    const char* saved = std::getenv("HOME");
    const std::string old = saved ? saved : "";
    ::setenv("HOME", "/some/where", 1);
    EXPECT_EQ(fs::home_dir(), "/some/where");
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    for (bool set_empty : {true, false}) {
        if (set_empty)
            ::setenv("HOME", "", 1);
        else
            ::unsetenv("HOME");
        EXPECT_EQ(fs::home_dir(), entry->pw_dir);
    }
    if (saved)
        ::setenv("HOME", old.c_str(), 1);
}

TEST(FsMakeTempDir, PrivateAndUnique) {
    TempDir tmp;
    const auto one = fs::make_temp_dir("korvid-x-", tmp.path());
    const auto two = fs::make_temp_dir("korvid-x-", tmp.path());
    EXPECT_NE(one, two);
    EXPECT_EQ(one.parent_path(), tmp.path());
    EXPECT_EQ(one.filename().string().rfind("korvid-x-", 0), 0u);
    EXPECT_EQ(mode_of(one), 0700u);
    const auto system = fs::make_temp_dir("korvid-test-");
    EXPECT_TRUE(stdfs::is_directory(system));
    stdfs::remove(system);
    EXPECT_THROW((void)fs::make_temp_dir("../escape", tmp.path()), stdfs::filesystem_error);
    EXPECT_THROW((void)fs::make_temp_dir("x", tmp / "missing"), stdfs::filesystem_error);
}

} // namespace
