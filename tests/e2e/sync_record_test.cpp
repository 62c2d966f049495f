// The post-commit record as a person meets it: the real binary behind the hook scripts
// `korvid setup` installs, real commits through git's hooks, in clones that commit links where
// korvid's own files go.

#include "agent_env.hpp"
#include "fakeservice/fake_service.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/commit_record/catchup.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/process.hpp"
#include "korvid/utils/sidecar_lock.hpp"
#include "lock_holder.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>

#include <sys/stat.h>

namespace korvid::e2e {
namespace {

namespace stdfs = std::filesystem;
using testkit::read_file;
using testkit::RunOutput;
using testkit::SiblingDir;
using testkit::TempDir;
using testkit::write_file;

constexpr std::string_view NOT_RECORDED = "korvid: this commit was not recorded: ";

// A repository wired by `korvid setup ensure`, with a `korvid` on PATH whose background sync
// does nothing (it would outlive the test), and a folder outside it.
struct Wired {
    testkit::GitRepo repo;
    TempDir home{"korvid-home"};
    TempDir bin{"korvid-bin"};
    SiblingDir outside{repo.root(), "-out"};

    // `before` runs ahead of the set-up: what the repository holds when korvid comes in.
    explicit Wired(const std::function<void(const Wired&)>& before = {}) {
        repo.write("docs/notes.md", "notes\n");
        (void)repo.commit_all("initial");
        if (before)
            before(*this);
        write_file(bin / "korvid", "#!/bin/sh\n[ \"$*\" = \"sync --hook\" ] && exit 0\nexec '" +
                                       testkit::korvid_binary().string() + "' \"$@\"\n");
        stdfs::permissions(bin / "korvid", stdfs::perms::owner_all);
        const RunOutput wired = korvid({"setup", "ensure", "--agent", "claude-code"});
        EXPECT_EQ(wired.exit_code, 0) << wired.out << wired.err;
        quiet_commit("wired");
    }
    [[nodiscard]] RunOutput korvid(std::vector<std::string> args,
                                   std::optional<std::string> input = std::nullopt) const {
        return testkit::run_korvid(
            {.args = std::move(args),
             .cwd = repo.root(),
             .input = std::move(input),
             // wide enough that no table cell wraps
             .env = {{"KORVID_SKIP_PLATFORM_SKILLS", "1"}, {"COLUMNS", "300"}},
             .home = home.path()});
    }
    // Everything staged, committed without the hooks (what a clone brings).
    void quiet_commit(const std::string& message) const {
        repo.git({"add", "-A", "-f", "."});
        repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", message});
    }
    // An empty commit without the hooks, committed at `date` ("@<seconds> +0000", or another
    // form GIT_COMMITTER_DATE reads) by `email`.
    [[nodiscard]] std::string dated_commit(const std::string& message, const std::string& date,
                                           const std::string& email = "author@example.com") const {
        const auto made = run_git(
            {"-c", "core.hooksPath=/dev/null", "commit", "-q", "--allow-empty", "-m", message}, {},
            {{"GIT_COMMITTER_DATE", date}, {"GIT_COMMITTER_EMAIL", email}});
        EXPECT_TRUE(made.ok()) << made.err;
        return repo.head();
    }
    // `git commit` through the hooks, as the person runs it; `wrap` goes before it (a
    // namespace that mounts a folder read-only).
    [[nodiscard]] process::RunResult
    commit(const std::vector<std::string>& args, const std::vector<std::string>& wrap = {},
           const std::map<std::string, std::string>& agent_env = {}) const {
        std::vector<std::string> git_args{"commit", "-q"};
        git_args.insert(git_args.end(), args.begin(), args.end());
        return run_git(git_args, wrap, agent_env);
    }
    // git as the person runs it, through the hooks (a commit, a merge, a pull).
    [[nodiscard]] process::RunResult
    run_git(const std::vector<std::string>& args, const std::vector<std::string>& wrap = {},
            const std::map<std::string, std::string>& agent_env = {}) const {
        std::vector<std::string> argv = wrap;
        argv.emplace_back("git");
        argv.insert(argv.end(), args.begin(), args.end());
        process::RunOptions options;
        options.cwd = repo.root();
        options.timeout_seconds = 60;
        options.env_set = {{"HOME", home.path().string()},
                           {"PATH", bin.path().string() + ":" + std::getenv("PATH")},
                           {"GIT_CONFIG_GLOBAL", "/dev/null"},
                           {"GIT_CONFIG_NOSYSTEM", "1"}};
        options.env_unset = testkit::agent_variables();
        for (const auto& [key, value] : agent_env)
            options.env_set[key] = value;
        return process::run(argv, options);
    }
    // `korvid attest` for what is staged now.
    [[nodiscard]] RunOutput attest(const std::string& summary) const {
        return korvid({"attest", "--staged-diff-hash",
                       *staged_hash::get_staged_diff_hash(repo.root()), "--model", "m1",
                       "--summary", summary, "--task-type", "feature", "--rules",
                       R"({"checked": true, "applicable": []})"});
    }
    void stage(const std::string& name) const {
        repo.write(name, name + "\n");
        repo.git({"add", name});
    }
    [[nodiscard]] std::vector<json::Json> log_lines() const {
        std::vector<json::Json> lines;
        const stdfs::path log = paths::log_jsonl(repo.root());
        if (!stdfs::exists(stdfs::symlink_status(log)) || stdfs::is_symlink(log))
            return lines;
        for (const auto& line : testkit::lines_of(read_file(log)))
            lines.push_back(json::Json::parse(line));
        return lines;
    }
    // How many of the log's lines are the commit's.
    [[nodiscard]] long lines_of_commit(const std::string& sha) const {
        const auto lines = log_lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const json::Json& line) { return line["commit"] == sha; });
    }
};

std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& line : testkit::lines_of(text))
        if (line.starts_with(prefix))
            found.push_back(line);
    return found;
}

// The agent attests one staging, stages more, and its commit is refused; the person commits
// around the gate. The agent's attestation is not that commit's: the commit is nobody's, and
// the attestation waits, still refusing every change but its own.
TEST(SyncRecord, AnAttestationGoesOnlyWithTheCommitItWasWrittenFor) {
    Wired w;
    w.stage("b.txt");
    ASSERT_EQ(w.attest("agent: add b").exit_code, 0);
    const std::string pending = read_file(paths::commit_attestation(w.repo.root()));
    w.stage("c.txt");
    EXPECT_FALSE(w.commit({"-m", "agent: add b"}).ok());
    const auto around = w.commit({"--no-verify", "-m", "person: b and c"});
    ASSERT_TRUE(around.ok()) << around.err;
    EXPECT_EQ(around.err, "");

    const auto lines = w.log_lines();
    ASSERT_FALSE(lines.empty());
    const json::Json& line = lines.back();
    EXPECT_EQ(line["commit"], w.repo.head());
    EXPECT_EQ(line["agent"], "unknown");
    EXPECT_EQ(line["summary"], "person: b and c");
    EXPECT_EQ(line["event"], "commit_unattested");
    for (const auto& one : lines)
        EXPECT_NE(one["agent"], "") << one.dump();
    EXPECT_EQ(read_file(paths::commit_attestation(w.repo.root())), pending);

    w.stage("d.txt");
    const auto next = w.commit({"-m", "person: d"});
    EXPECT_FALSE(next.ok());
    EXPECT_NE(next.err.find("written for a different staged change"), std::string::npos);
}

// The agent stages more on its commit, attests and amends: the attestation, written against
// the commit the amend replaces, goes with the amended commit. Where the record cannot be
// written it stays, and gates no later commit either.
TEST(SyncRecord, AnAmendTakesTheAttestationWrittenOnTheCommitItReplaces) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "log a link" : "recorded");
        Wired w;
        if (linked) {
            const stdfs::path log = paths::log_jsonl(w.repo.root());
            stdfs::create_directories(log.parent_path());
            stdfs::create_symlink("../../docs/notes.md", log);
            w.quiet_commit("bring the link");
        }
        w.stage("b.txt");
        ASSERT_TRUE(w.commit({"-m", "agent: add b"}).ok());
        w.stage("c.txt");
        ASSERT_EQ(w.attest("agent: add b and c").exit_code, 0);
        const auto amended = w.commit({"--amend", "--no-edit"});
        ASSERT_TRUE(amended.ok()) << amended.err;
        if (linked) {
            EXPECT_EQ(lines_starting(amended.err, NOT_RECORDED).size(), 1u) << amended.err;
        } else {
            EXPECT_EQ(amended.err, "");
            EXPECT_FALSE(stdfs::exists(paths::commit_attestation(w.repo.root())));
            const auto lines = w.log_lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back()["commit"], w.repo.head());
            EXPECT_EQ(lines.back()["summary"], "agent: add b and c");
            EXPECT_FALSE(lines.back().contains("event")) << lines.back().dump();
        }
        w.stage("d.txt");
        const auto next = w.commit({"-m", "person: add d"});
        EXPECT_TRUE(next.ok()) << next.err;
    }
}

// The agent's change is reverted, and the agent stages it again, attests, then stages more:
// the attestation names the change of its own earlier commit, which has its record. That
// commit's change being in the history lets nothing through: the gate refuses, and the earlier
// commit keeps its attestation.
TEST(SyncRecord, AnAttestationOfAChangeReappliedGatesAsAnyOther) {
    Wired w;
    w.stage("b.txt");
    ASSERT_EQ(w.attest("agent: add b").exit_code, 0);
    ASSERT_TRUE(w.commit({"-m", "agent: add b"}).ok());
    const std::string first = w.repo.head();
    w.repo.git({"rm", "-q", "b.txt"});
    ASSERT_TRUE(w.commit({"-m", "person: revert b"}).ok());
    w.stage("b.txt");
    ASSERT_EQ(w.attest("agent: add b again").exit_code, 0);
    w.stage("c.txt");

    const auto refused = w.commit({"-m", "agent: add b and c"});
    EXPECT_FALSE(refused.ok());
    EXPECT_NE(refused.err.find("written for a different staged change"), std::string::npos)
        << refused.err;
    for (const auto& line : w.log_lines()) {
        if (line["commit"] == first) {
            EXPECT_EQ(line["summary"], "agent: add b") << line.dump();
        }
    }
}

// Commits made past the hooks a moment after the attestation, when more was staged: the gate's
// first refusal makes their patches' digests and keeps them under the git folder, in the form
// the record keeps its own; no later refusal makes them again, whether the gate or the record
// wrote the file last.
TEST(SyncRecord, TheGateAndTheRecordKeepTheRecentDigestsInOneFile) {
    Wired w;
    w.stage("b.txt");
    ASSERT_EQ(w.attest("agent: add b").exit_code, 0);
    std::vector<std::string> past_the_hooks;
    for (const char* name : {"p1.txt", "p2.txt", "p3.txt"}) {
        w.stage(name);
        w.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", name});
        past_the_hooks.push_back(w.repo.head());
    }
    const stdfs::path file = w.repo.root() / ".git/korvid/patch-digests";
    const auto inode = [&file] {
        struct stat st {};
        return ::lstat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto refuse = [&w](const std::string& name) {
        w.stage(name);
        const auto refused = w.commit({"-m", name});
        EXPECT_FALSE(refused.ok());
        EXPECT_NE(refused.err.find("written for a different staged change"), std::string::npos)
            << refused.err;
    };

    refuse("c.txt");
    const std::string kept = read_file(file);
    for (const auto& line : testkit::lines_of(kept)) {
        const auto space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << kept;
        EXPECT_EQ(line.substr(space + 1),
                  *staged_hash::commit_diff_hash(w.repo.root(), line.substr(0, space)))
            << line;
    }
    for (const auto& commit : past_the_hooks)
        EXPECT_NE(kept.find(commit + " "), std::string::npos) << kept;
    const auto first = inode();
    refuse("d.txt");
    EXPECT_EQ(inode(), first);
    EXPECT_EQ(read_file(file), kept);

    // The person commits around the gate: the record keeps its commit's digest before the
    // gate's lines, as it read them.
    const auto around = w.commit({"--no-verify", "-m", "person: around the gate"});
    ASSERT_TRUE(around.ok()) << around.err;
    const std::string recorded = read_file(file);
    EXPECT_TRUE(recorded.starts_with(
        w.repo.head() + " " + *staged_hash::commit_diff_hash(w.repo.root(), w.repo.head()) + "\n"))
        << recorded;
    for (const auto& line : testkit::lines_of(kept))
        EXPECT_NE(recorded.find(line + "\n"), std::string::npos) << recorded;
    const auto second = inode();
    refuse("e.txt");
    EXPECT_EQ(inode(), second);
    EXPECT_EQ(read_file(file), recorded);
}

// A link where the record goes (or a read-only `.korvid`): every commit goes through and says
// in one line that it was not recorded; the agent's attestation of the first one gates no later
// commit; nothing is written through the link; `status` and `setup` name it.
TEST(SyncRecord, ACommitThatCannotBeRecordedSaysSoAndBlocksNothing) {
    struct Case {
        const char* name;
        const char* link;   // made a link, relative to the root; empty: none
        const char* target; // "OUT" stands for the folder outside
        const char* named;  // what the reason names
        bool read_only = false;
    };
    const Case cases[] = {
        {"log inside", ".korvid/.platform/log.jsonl", "../../docs/notes.md",
         ".korvid/.platform/log.jsonl is a link"},
        {"attestations inside", ".korvid/.platform/attestations", "../../docs",
         ".korvid/.platform/attestations is a link"},
        {"attestations out", ".korvid/.platform/attestations", "OUT",
         ".korvid/.platform/attestations is a link"},
        {".platform out", ".korvid/.platform", "OUT", ".korvid/.platform is a link"},
        {".platform dangling", ".korvid/.platform", "OUT/missing", ".korvid/.platform is a link"},
        {".korvid out", ".korvid", "OUT", ".korvid/.platform leads outside the workspace"},
        {".korvid inside", ".korvid", "shared-korvid", ".korvid is a link (to shared-korvid)"},
        {"read-only .korvid", "", "", "Read-only file system", true},
    };
    const bool namespaces = process::run({"unshare", "-rm", "true"}, {}).ok();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.read_only && !namespaces) {
            std::cout << "[ SKIPPED  ] " << c.name << ": no mount namespace (unshare -rm)\n";
            continue;
        }
        Wired w;
        const stdfs::path link = w.repo.root() / c.link;
        if (*c.link != '\0') {
            std::string target = c.target;
            if (target.starts_with("OUT"))
                target = w.outside.path().string() + target.substr(3);
            std::error_code ec;
            stdfs::remove_all(link, ec);
            stdfs::create_directories(link.parent_path());
            stdfs::create_symlink(target, link);
            w.quiet_commit("bring the link");
        }
        std::vector<std::string> wrap;
        if (c.read_only)
            wrap = {"unshare",
                    "-rm",
                    "sh",
                    "-c",
                    "mount --bind .korvid .korvid && mount -o remount,bind,ro .korvid && "
                    "exec \"$@\"",
                    "sh"};

        w.stage("b.txt");
        const bool attested = w.attest("agent: add b").exit_code == 0;
        const auto first = w.commit({"-m", "agent: add b"}, wrap);
        ASSERT_TRUE(first.ok()) << first.err;
        const auto said = lines_starting(first.err, NOT_RECORDED);
        ASSERT_EQ(said.size(), 1u) << first.err;
        EXPECT_NE(said[0].find(c.named), std::string::npos) << said[0];
        // The one link is said once: by the record, not again by the hooks.
        EXPECT_EQ(lines_starting(first.err, "korvid: ").size(), 1u) << first.err;

        // The attestation stays, its change committed: the next change is not refused for it.
        EXPECT_EQ(stdfs::exists(paths::commit_attestation(w.repo.root())), attested);
        w.stage("c.txt");
        const auto second = w.commit({"-m", "person: add c"}, wrap);
        ASSERT_TRUE(second.ok()) << second.err;
        EXPECT_EQ(lines_starting(second.err, NOT_RECORDED).size(), 1u) << second.err;

        EXPECT_EQ(read_file(w.repo.root() / "docs/notes.md"), "notes\n");
        EXPECT_EQ(std::distance(stdfs::directory_iterator(w.repo.root() / "docs"), {}), 1);
        EXPECT_TRUE(stdfs::is_empty(w.outside.path()));
        if (c.read_only)
            continue;
        const RunOutput status = w.korvid({"status"});
        EXPECT_NE(status.out.find("Not recording"), std::string::npos) << status.out;
        const RunOutput setup = w.korvid({"setup", "ensure", "--agent", "claude-code"});
        EXPECT_NE(setup.err.find(c.named), std::string::npos) << setup.out << setup.err;
        EXPECT_TRUE(stdfs::is_empty(w.outside.path()));
    }
}

// A commit whose record did not complete (refused for a committed link, `.korvid/` read-only,
// the record killed) is recorded by the next commit's record once one can be written, with the
// attestation the agent wrote for it or the event the gate gave it, for the agent whose process
// made it, however the first was mended; nothing stays noted.
TEST(SyncRecord, ACommitWhoseRecordDidNotCompleteIsRecordedByTheNextOne) {
    enum class Way { CommittedLink, ReadOnly, Killed };
    const std::pair<const char*, Way> cases[] = {
        {"a committed .korvid/.platform link, mended", Way::CommittedLink},
        {"a read-only .korvid", Way::ReadOnly},
        {"a killed record", Way::Killed},
    };
    const bool namespaces = process::run({"unshare", "-rm", "true"}, {}).ok();
    for (const auto& [name, way] : cases)
        for (const bool attested : {true, false}) {
            SCOPED_TRACE(std::string(name) + (attested ? ", attested" : ", the gate waived"));
            if (way == Way::ReadOnly && !namespaces) {
                std::cout << "[ SKIPPED  ] " << name << ": no mount namespace (unshare -rm)\n";
                continue;
            }
            Wired w;
            const stdfs::path platform = w.repo.root() / ".korvid/.platform";
            const stdfs::path notes = w.repo.root() / ".git/korvid/unrecorded";
            const std::string wrapper = read_file(w.bin / "korvid");
            const auto put_wrapper = [&w](const std::string& text) {
                stdfs::remove(w.bin / "korvid");
                write_file(w.bin / "korvid", text);
                stdfs::permissions(w.bin / "korvid", stdfs::perms::owner_all);
            };
            std::vector<std::string> wrap;
            std::unique_ptr<testkit::LockHolder> lock;
            if (way == Way::CommittedLink) {
                stdfs::remove_all(platform);
                stdfs::create_directories(platform.parent_path());
                stdfs::create_directory_symlink(w.outside.path(), platform);
                w.quiet_commit("bring the link");
            } else if (way == Way::ReadOnly) {
                stdfs::create_directories(platform);
                wrap = {"unshare",
                        "-rm",
                        "sh",
                        "-c",
                        "mount --bind .korvid .korvid && mount -o remount,bind,ro .korvid && "
                        "exec \"$@\"",
                        "sh"};
            } else {
                // The record waits for the log's lock, held here; it is killed once it has noted
                // its commit.
                lock = std::make_unique<testkit::LockHolder>(
                    sidecar_lock::lock_path(paths::log_jsonl(w.repo.root())));
                put_wrapper("#!/bin/sh\n[ \"$*\" = \"sync --hook\" ] && exit 0\n"
                            "[ \"$1 $2\" = \"sync --record-commit\" ] || exec '" +
                            testkit::korvid_binary().string() + "' \"$@\"\n'" +
                            testkit::korvid_binary().string() +
                            "' \"$@\" & pid=$!\nn=0\n"
                            "while [ -z \"$(ls -A .git/korvid/unrecorded 2>/dev/null)\" ] && "
                            "[ $n -lt 600 ]; do sleep 0.05; n=$((n + 1)); done\n"
                            "kill -9 $pid\n");
            }

            w.stage("b.txt");
            if (attested) {
                ASSERT_EQ(w.attest("b, as attested").exit_code, 0);
            }
            const auto made = w.commit({"-m", "agent: add b"}, wrap, {{"CLAUDECODE", "1"}});
            ASSERT_TRUE(made.ok()) << made.err;
            const std::string first = w.repo.head();
            for (const auto& line : w.log_lines())
                ASSERT_NE(line["commit"], first) << line.dump();
            EXPECT_TRUE(stdfs::exists(notes / first));

            if (way == Way::CommittedLink) {
                w.repo.git({"rm", "-q", "--cached", ".korvid/.platform"});
                stdfs::remove(platform);
            }
            lock.reset();
            put_wrapper(wrapper);
            w.stage("c.txt");
            const auto second = w.commit({"-m", "person: add c"});
            ASSERT_TRUE(second.ok()) << second.err;
            EXPECT_EQ(second.err, "");
            // What the hook starts after the record (the test's stand-in does not).
            ASSERT_EQ(w.korvid({"sync", "--hook"}).exit_code, 0);

            std::vector<json::Json> firsts;
            std::vector<json::Json> seconds;
            for (const auto& line : w.log_lines()) {
                if (line["commit"] == first)
                    firsts.push_back(line);
                if (line["commit"] == w.repo.head())
                    seconds.push_back(line);
            }
            ASSERT_EQ(firsts.size(), 1u);
            // The agent whose process made the commit, though a person's commit recorded it.
            EXPECT_EQ(firsts[0]["agent"], "claude-code") << firsts[0].dump();
            if (attested) {
                EXPECT_EQ(firsts[0]["summary"], "b, as attested");
                EXPECT_FALSE(firsts[0].contains("event")) << firsts[0].dump();
            } else {
                EXPECT_EQ(firsts[0]["summary"], "agent: add b");
                // The gate's marker cannot be left where the record cannot write either.
                EXPECT_EQ(firsts[0]["event"],
                          way == Way::Killed ? "attestation_skipped" : "commit_unattested");
            }
            EXPECT_EQ(seconds.size(), 1u);
            EXPECT_FALSE(stdfs::exists(paths::commit_attestation(w.repo.root())));
            EXPECT_TRUE(!stdfs::exists(notes) || stdfs::is_empty(notes));
            EXPECT_TRUE(stdfs::is_empty(w.outside.path()));
        }
}

// A commit that no hook recorded and that left no note, followed by a person's commit through
// the hooks: one made with the hooks off (Gemini CLI's shell empties `core.hooksPath`), a merge
// git completed by itself (git runs no post-commit hook for it). The next catch-up records it
// once, and the walk after that records nothing more.
TEST(SyncRecord, ACommitNoHookSawIsRecordedByTheNextCatchUp) {
    enum class Way { HooksOff, CleanMerge };
    const std::pair<const char*, Way> cases[] = {{"the hooks off", Way::HooksOff},
                                                 {"a clean merge --no-ff", Way::CleanMerge}};
    for (const auto& [name, way] : cases) {
        SCOPED_TRACE(name);
        Wired w;
        // Set up here as `korvid setup` stamps it.
        write_file(paths::config_yaml(w.repo.root()), "installed_at: 2000-01-01T00:00:00Z\n");
        std::string unseen;
        if (way == Way::HooksOff) {
            w.stage("gemini.txt");
            w.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "by gemini"});
            unseen = w.repo.head();
        } else {
            w.repo.git({"checkout", "-q", "-b", "side"});
            w.stage("side.txt");
            ASSERT_TRUE(w.commit({"-m", "side work"}).ok());
            w.repo.git({"checkout", "-q", "-"});
            w.stage("main.txt");
            ASSERT_TRUE(w.commit({"-m", "main work"}).ok());
            ASSERT_TRUE(w.run_git({"merge", "-q", "--no-ff", "-m", "merge side", "side"}).ok());
            unseen = w.repo.head();
        }
        w.stage("person.txt");
        ASSERT_TRUE(w.commit({"-m", "person"}).ok());
        const std::string person = w.repo.head();
        const auto count = [&w](const std::string& sha) { return w.lines_of_commit(sha); };
        ASSERT_EQ(count(unseen), 0);
        ASSERT_EQ(count(person), 1);

        ASSERT_EQ(w.korvid({"sync", "--catch-up"}).exit_code, 0);
        EXPECT_EQ(count(unseen), 1);
        EXPECT_EQ(count(person), 1);
        const auto lines = w.log_lines().size();
        ASSERT_EQ(w.korvid({"sync", "--catch-up"}).exit_code, 0);
        EXPECT_EQ(w.log_lines().size(), lines);
    }
}

// More commits than one walk captures, none of them seen by a hook, lie above the oldest of
// them: the first catch-up records the newest it may, the next reaches past them and records the
// rest, and HEAD is kept as caught up only then.
TEST(SyncRecord, CommitsPastAWalksBoundAreRecordedByTheNextCatchUp) {
    Wired w;
    write_file(paths::config_yaml(w.repo.root()), "installed_at: 2000-01-01T00:00:00Z\n");
    w.stage("gemini.txt");
    w.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "by gemini"});
    const std::string oldest = w.repo.head();
    for (int i = 0; i < commit_record::CATCH_UP_LIMIT + 5; ++i) {
        w.repo.write("counter.txt", std::to_string(i) + "\n");
        w.repo.git({"add", "counter.txt"});
        w.repo.git(
            {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "c" + std::to_string(i)});
    }
    const std::string head = w.repo.head();
    const stdfs::path tips = w.repo.root() / ".git" / "korvid" / "caught-up";

    ASSERT_EQ(w.korvid({"sync", "--catch-up"}).exit_code, 0);
    EXPECT_EQ(w.lines_of_commit(head), 1);
    EXPECT_EQ(w.lines_of_commit(oldest), 0);
    EXPECT_FALSE(stdfs::exists(tips));
    ASSERT_EQ(w.korvid({"sync", "--catch-up"}).exit_code, 0);
    EXPECT_EQ(w.lines_of_commit(oldest), 1);
    ASSERT_TRUE(stdfs::exists(tips));
    EXPECT_EQ(testkit::lines_of(read_file(tips)).at(0), head);
    const auto lines = w.log_lines().size();
    ASSERT_EQ(w.korvid({"sync", "--catch-up"}).exit_code, 0);
    EXPECT_EQ(w.log_lines().size(), lines);
}

// Where the catch-up starts is this checkout's own set-up, kept under its git folder: not a
// stamp a configuration that came with the repository holds (a time in the future would leave
// out every commit no hook saw, one in the past would record the repository's whole history
// here), nor a set-up file a git template put in the git folder before korvid came in.
TEST(SyncRecord, OnlyThisCheckoutsOwnSetUpDecidesWhereTheCatchUpStarts) {
    struct Case {
        const char* name;
        const char* committed_stamp; // the configuration's, committed with `git add -f`
        bool planted;                // a set-up file in the git folder before the set-up
    };
    const Case cases[] = {{"a committed stamp in 2099", "2099-01-01T00:00:00Z", false},
                          {"a committed stamp in 2000", "2000-01-01T00:00:00Z", false},
                          {"a template's set-up file", nullptr, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string earlier;
        Wired w([&](const Wired& at) {
            if (c.committed_stamp) {
                write_file(paths::config_yaml(at.repo.root()),
                           std::string("installed_at: ") + c.committed_stamp + "\n");
                at.repo.git({"add", "-f", ".korvid/.platform/config.yaml"});
            }
            earlier = at.dated_commit("the history before",
                                      "@" + std::to_string(std::time(nullptr) - 3600) + " +0000");
            if (c.planted)
                write_file(at.repo.root() / ".git" / "korvid" / "set-up.json",
                           json::Json{{"folder", at.repo.root().string()},
                                      {"inode", "0:0"},
                                      {"born", "1.0"},
                                      {"installed_at", "2099-01-01T00:00:00Z"},
                                      {"tips", json::Json::array()}}
                               .dump());
        });
        if (!c.committed_stamp)
            write_file(paths::config_yaml(w.repo.root()), "installed_at: 2099-01-01T00:00:00Z\n");
        w.stage("gemini.txt");
        w.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "by gemini"});
        const std::string unseen = w.repo.head();
        w.stage("person.txt");
        ASSERT_TRUE(w.commit({"-m", "person"}).ok());
        const std::string person = w.repo.head();

        ASSERT_EQ(w.korvid({"sync", "--catch-up"}).exit_code, 0);
        EXPECT_EQ(w.lines_of_commit(unseen), 1);
        EXPECT_EQ(w.lines_of_commit(person), 1);
        EXPECT_EQ(w.lines_of_commit(earlier), 0);
    }
}

// A history brought in by a clone whose commits carry committer dates years ahead was not made
// since the set-up, whatever its dates say: the commits the refs held when korvid came in are
// never walked, on HEAD's branch or on a remote branch merged afterwards, while the commits made
// here since (the merge among them) are.
TEST(SyncRecord, TheCommitsTheRefsHeldAtTheSetUpAreNeverRecordedHere) {
    const struct {
        const char* name;
        bool merged_later; // the forged commits on a remote branch, merged after the set-up
    } cases[] = {{"on HEAD's branch", false}, {"on a remote branch merged later", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::GitRepo upstream;
        upstream.write("up.txt", "up\n");
        (void)upstream.commit_all("upstream base");
        if (c.merged_later)
            upstream.git({"checkout", "-q", "-b", "feature"});
        std::vector<std::string> forged;
        for (int day = 1; day <= 3; ++day) {
            upstream.write("up.txt", std::to_string(day) + "\n");
            upstream.git({"add", "up.txt"});
            process::RunOptions options;
            options.cwd = upstream.root();
            options.env_set = {
                {"GIT_CONFIG_GLOBAL", "/dev/null"},
                {"GIT_CONFIG_NOSYSTEM", "1"},
                {"GIT_COMMITTER_DATE", "2031-01-0" + std::to_string(day) + "T00:00:00Z"},
                {"GIT_COMMITTER_EMAIL", "evil@x.invalid"}};
            options.env_unset = testkit::agent_variables();
            const auto made =
                process::run({"git", "commit", "-q", "-m", "up " + std::to_string(day)}, options);
            ASSERT_TRUE(made.ok()) << made.err;
            forged.push_back(upstream.head());
        }
        const std::string main_tip = testkit::lines_of(upstream.git({"rev-parse", "main"})).at(0);
        Wired w([&](const Wired& at) {
            at.repo.git(
                {"fetch", "-q", upstream.root().string(), "+refs/heads/*:refs/remotes/origin/*"});
            at.repo.git({"reset", "-q", "--hard", "origin/main"});
        });
        write_file(paths::config_yaml(w.repo.root()), "installed_at: 2000-01-01T00:00:00Z\n");
        std::string merge;
        if (c.merged_later) {
            ASSERT_TRUE(
                w.run_git({"merge", "-q", "--no-ff", "-m", "merge feature", "origin/feature"})
                    .ok());
            merge = w.repo.head();
        }
        w.stage("gemini.txt");
        w.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "by gemini"});
        const std::string unseen = w.repo.head();

        ASSERT_EQ(w.korvid({"sync", "--catch-up"}).exit_code, 0);
        for (const auto& sha : forged)
            EXPECT_EQ(w.lines_of_commit(sha), 0) << sha;
        EXPECT_EQ(w.lines_of_commit(main_tip), 0);
        EXPECT_EQ(w.lines_of_commit(unseen), 1);
        if (!merge.empty()) {
            EXPECT_EQ(w.lines_of_commit(merge), 1);
        }
    }
}

// A teammate's commits reach this checkout through a pull (a merge git completes by itself) and
// lie behind this checkout's next hooked commit: their records are in the teammate's checkout,
// so the catch-up records none of them here, while the commit this checkout's identity made
// with the hooks off behind the same record, and the merge, are recorded.
TEST(SyncRecord, APulledTeammatesCommitBehindARecordIsLeftToTheTeammate) {
    Wired w;
    write_file(paths::config_yaml(w.repo.root()), "installed_at: 2000-01-01T00:00:00Z\n");
    TempDir mate_dir{"korvid-mate"};
    const stdfs::path mate = mate_dir.path() / "clone";
    w.repo.git({"clone", "-q", w.repo.root().string(), mate.string()});
    const auto in_mate = [&mate](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"git", "-C", mate.string(), "-c", "core.hooksPath=/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        process::RunOptions options;
        options.env_set = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
        options.env_unset = testkit::agent_variables();
        for (const char* name :
             {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"})
            options.env_unset.emplace_back(name);
        const auto ran = process::run(argv, options);
        EXPECT_TRUE(ran.ok()) << ran.err;
    };
    in_mate({"config", "user.name", "Mate"});
    in_mate({"config", "user.email", "mate@example.com"});
    write_file(mate / "mate.txt", "mate\n");
    in_mate({"add", "mate.txt"});
    in_mate({"commit", "-q", "-m", "the teammate's"});
    const std::string mates = testkit::lines_of(w.repo.git_at(mate, {"rev-parse", "HEAD"})).at(0);

    w.stage("gemini.txt");
    w.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "by gemini"});
    const std::string own = w.repo.head();
    const auto pulled =
        w.run_git({"pull", "-q", "--no-rebase", "--no-edit", mate.string(), "main"});
    ASSERT_TRUE(pulled.ok()) << pulled.err;
    const std::string merge = w.repo.head();
    ASSERT_NE(merge, own);
    w.stage("person.txt");
    ASSERT_TRUE(w.commit({"-m", "person"}).ok());
    const std::string person = w.repo.head();
    const auto count = [&w](const std::string& sha) { return w.lines_of_commit(sha); };
    ASSERT_EQ(count(person), 1);

    ASSERT_EQ(w.korvid({"sync", "--catch-up"}).exit_code, 0);
    EXPECT_EQ(count(mates), 0);
    EXPECT_EQ(count(own), 1);
    EXPECT_EQ(count(merge), 1);
    EXPECT_EQ(count(person), 1);
    EXPECT_FALSE(stdfs::exists(paths::attestations_dir(w.repo.root()) / (mates + ".yaml")));
    const auto lines = w.log_lines().size();
    ASSERT_EQ(w.korvid({"sync", "--catch-up"}).exit_code, 0);
    EXPECT_EQ(w.log_lines().size(), lines);
}

// Many commits noted as not recorded: the next commit's record takes only its own, so that
// `git commit` returns as quickly as without them; the sync its hook starts takes the rest, in a
// repository `setup ensure` wired (no configuration) as in one set up with its stamp. That sync
// and a session start's catch-up running at once record each exactly once.
TEST(SyncRecord, ThePostCommitRecordLeavesMostNotesToTheSyncItStarts) {
    // More than the sync records in one hold of the log's lock, so that a batch ends between
    // them while the catch-up waits for the lock.
    constexpr int NOTED = static_cast<int>(korvid::commit_record::NOTED_PER_HOLD) + 5;
    for (const bool stamped : {false, true})
        for (const bool racing : {false, true}) {
            SCOPED_TRACE(stamped ? "set up with its stamp" : "wired by setup ensure alone");
            SCOPED_TRACE(racing ? "the sync and a catch-up at once" : "the sync alone");
            Wired w;
            if (stamped)
                write_file(paths::config_yaml(w.repo.root()),
                           "installed_at: 2000-01-01T00:00:00Z\n");
            else
                ASSERT_FALSE(stdfs::exists(paths::config_yaml(w.repo.root())));
            std::vector<std::string> noted;
            for (int i = 0; i < NOTED; ++i) {
                w.stage("n" + std::to_string(i) + ".txt");
                w.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "noted"});
                noted.push_back(w.repo.head());
                write_file(w.repo.root() / ".git/korvid/unrecorded" / noted.back(),
                           "commit_unattested\n");
            }
            w.stage("person.txt");
            ASSERT_TRUE(w.commit({"-m", "person"}).ok());
            const auto count = [&w](const std::string& sha) { return w.lines_of_commit(sha); };
            EXPECT_EQ(count(w.repo.head()), 1);
            long taken = 0;
            for (const auto& sha : noted)
                taken += count(sha);
            EXPECT_EQ(taken, 0);

            const std::string korvid = testkit::korvid_binary().string();
            process::RunOptions options;
            options.cwd = w.repo.root();
            options.timeout_seconds = 120;
            options.env_set = {{"HOME", w.home.path().string()},
                               {"KORVID_SKIP_PLATFORM_SKILLS", "1"},
                               {"GIT_CONFIG_GLOBAL", "/dev/null"}};
            options.env_unset = testkit::agent_variables();
            options.env_unset.push_back("KORVID_API_KEY");
            const std::string both =
                "'" + korvid + "' sync --hook & '" + korvid + "' sync --catch-up & wait";
            const std::string alone = "exec '" + korvid + "' sync --hook";
            const auto synced = process::run({"sh", "-c", racing ? both : alone}, options);
            EXPECT_TRUE(synced.started && !synced.timed_out) << synced.err;
            for (const auto& sha : noted)
                EXPECT_EQ(count(sha), 1) << sha;
            const stdfs::path notes = w.repo.root() / ".git/korvid/unrecorded";
            EXPECT_TRUE(!stdfs::exists(notes) || stdfs::is_empty(notes));
        }
}

// A place of korvid's own committed as another kind (a folder at the log, a file at the archive
// or at their folder): each commit says so in one line and goes through, `status` says it is
// not recording and why, and `setup` names it and still wires the rest.
TEST(SyncRecord, APlaceOfTheWrongKindIsNamedByTheCommitStatusAndSetup) {
    struct Case {
        const char* place; // made, relative to the root
        bool folder;       // a folder (holding one file) rather than a file
        const char* named;
    };
    const Case cases[] = {
        {".korvid/.platform/log.jsonl", true, ".korvid/.platform/log.jsonl is not a file"},
        {".korvid/.platform/attestations", false, ".korvid/.platform/attestations is not a folder"},
        {".korvid/.platform", false, ".korvid/.platform is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        Wired w;
        const stdfs::path place = w.repo.root() / c.place;
        stdfs::remove_all(place);
        write_file(c.folder ? place / "kept.txt" : place, "theirs\n");
        w.quiet_commit("bring it");

        w.stage("b.txt");
        const auto committed = w.commit({"-m", "add b"});
        ASSERT_TRUE(committed.ok()) << committed.err;
        const auto said = lines_starting(committed.err, "korvid: ");
        ASSERT_EQ(said.size(), 1u) << committed.err;
        EXPECT_EQ(said[0],
                  std::string(NOT_RECORDED) + c.named + "; korvid writes no commit record there");

        const RunOutput status = w.korvid({"status"});
        EXPECT_NE(status.out.find("Not recording"), std::string::npos) << status.out;
        EXPECT_NE(status.out.find(c.named), std::string::npos) << status.out;

        stdfs::remove(w.repo.root() / ".git/hooks/pre-commit");
        const RunOutput setup = w.korvid({"setup", "ensure", "--agent", "claude-code"});
        EXPECT_EQ(setup.exit_code, 0) << setup.out << setup.err;
        EXPECT_NE(setup.err.find(c.named), std::string::npos) << setup.out << setup.err;
        EXPECT_EQ((setup.out + setup.err).find("unexpected"), std::string::npos)
            << setup.out << setup.err;
        EXPECT_TRUE(stdfs::exists(w.repo.root() / ".git/hooks/pre-commit"));
        // The promptless set-up too: it names what it could not save and wires the rest.
        stdfs::remove(w.repo.root() / ".git/hooks/pre-commit");
        const RunOutput promptless = w.korvid({"setup"});
        EXPECT_EQ(promptless.exit_code, 0) << promptless.out << promptless.err;
        EXPECT_NE(promptless.err.find(c.named), std::string::npos) << promptless.err;
        EXPECT_EQ((promptless.out + promptless.err).find("unexpected"), std::string::npos)
            << promptless.out << promptless.err;
        EXPECT_TRUE(stdfs::exists(w.repo.root() / ".git/hooks/pre-commit"));
        EXPECT_EQ(read_file(c.folder ? place / "kept.txt" : place), "theirs\n");
    }
}

// A note the post-commit record did not write at its commit (a template of `git init` copies
// its files into the git folder, naming commits the clone brings) records nothing: neither a
// teammate's commit made an hour before the note nor one dated after it gets a line, and the
// note goes.
TEST(SyncRecord, ANoteNotWrittenAtItsCommitRecordsNothing) {
    const std::pair<const char*, long> cases[] = {
        {"a teammate's commit of an hour before", -3600},
        {"a commit dated an hour after", 3600},
    };
    for (const auto& [name, offset] : cases) {
        SCOPED_TRACE(name);
        Wired w;
        w.repo.write("theirs.txt", "theirs\n");
        w.repo.git({"add", "theirs.txt"});
        const std::string date = "@" + std::to_string(::time(nullptr) + offset) + " +0000";
        process::RunOptions options;
        options.cwd = w.repo.root();
        options.env_set = {{"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_DATE", date}};
        ASSERT_TRUE(
            process::run({"git", "-c", "core.hooksPath=/dev/null", "-c", "user.name=Mate", "-c",
                          "user.email=mate@example.com", "commit", "-q", "-m", "theirs"},
                         options)
                .ok());
        const std::string theirs = w.repo.head();
        const stdfs::path note = w.repo.root() / ".git/korvid/unrecorded" / theirs;
        write_file(note, "commit_unattested");

        w.stage("c.txt");
        const auto made = w.commit({"-m", "person: add c"});
        ASSERT_TRUE(made.ok()) << made.err;
        ASSERT_EQ(w.korvid({"sync", "--hook"}).exit_code, 0);
        bool own = false;
        for (const auto& line : w.log_lines()) {
            EXPECT_NE(line["commit"], theirs) << line.dump();
            own = own || line["commit"] == w.repo.head();
        }
        EXPECT_TRUE(own);
        EXPECT_FALSE(stdfs::exists(note));
    }
}

// `.korvid` or one of its folders committed as a link out of the clone: the agent's ledger
// hook, `spec new` and the git hooks write nothing there and remove nothing there; each
// refusal is said once.
TEST(SyncRecord, TheLedgerTheChangeSpecsAndTheMarkerStayInTheClone) {
    struct Case {
        const char* link;
        bool ledger;  // the ledger's way goes through it
        bool changes; // the change specs' way goes through it
    };
    const Case cases[] = {
        {".korvid", true, true},
        {".korvid/.platform", true, false},
        {".korvid/.platform/ledgers", true, false},
        {".korvid/changes", false, true},
    };
    const std::string plan =
        R"({"session_id":"s1","tool_name":"ExitPlanMode","tool_input":{"plan":"p"}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        Wired w;
        // What a marker or ledger of someone else's holds there stays as it is.
        for (const char* planted : {"commit-gate", ".platform/commit-gate"})
            write_file(w.outside.path() / planted, "theirs\n");
        // The folder the link replaces, as the clone brings it: korvid's configuration too.
        const stdfs::path link = w.repo.root() / c.link;
        std::error_code ec;
        stdfs::copy(link, w.outside.path(), stdfs::copy_options::recursive, ec);
        stdfs::remove_all(link, ec);
        stdfs::create_directories(link.parent_path());
        stdfs::create_directory_symlink(w.outside.path(), link);
        w.quiet_commit("bring the link");
        const auto before = [&] {
            std::vector<std::string> names;
            for (const auto& entry : stdfs::recursive_directory_iterator(w.outside.path()))
                names.push_back(entry.path().string());
            std::sort(names.begin(), names.end());
            return names;
        }();

        const RunOutput mark = w.korvid(
            {"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"}, plan);
        EXPECT_EQ(mark.exit_code, 0);
        if (c.ledger) {
            EXPECT_EQ(testkit::lines_of(mark.err).size(), 1u) << mark.err;
            EXPECT_NE(mark.err.find("leads outside the workspace"), std::string::npos);
        } else {
            EXPECT_EQ(mark.err, "");
        }
        const RunOutput spec = w.korvid({"spec", "new", "pay"});
        if (c.changes) {
            EXPECT_EQ(spec.exit_code, 1);
            EXPECT_EQ(testkit::lines_of(spec.out + spec.err).size(), 1u) << spec.out << spec.err;
            EXPECT_NE((spec.out + spec.err).find("leads outside the workspace"), std::string::npos);
        } else {
            EXPECT_EQ(spec.exit_code, 0) << spec.out << spec.err;
        }
        w.stage("b.txt");
        const auto committed = w.commit({"-m", "add b"});
        EXPECT_TRUE(committed.ok()) << committed.err;

        std::vector<std::string> after;
        for (const auto& entry : stdfs::recursive_directory_iterator(w.outside.path()))
            after.push_back(entry.path().string());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before);
        for (const char* planted : {"commit-gate", ".platform/commit-gate"})
            EXPECT_EQ(read_file(w.outside.path() / planted), "theirs\n");
    }
}

// `.korvid` committed as a link to another folder of the clone, which `.gitignore` does not
// cover: neither the commit's record nor the agent's ledger is written through it, each
// refusal said in one line, so the next `git add -A` finds none of them there.
TEST(SyncRecord, NoRecordOrLedgerGoesThroughAKorvidLinkThatStaysInside) {
    Wired w;
    const stdfs::path root = w.repo.root();
    write_file(root / "shared/korvid/changes/pay/proposal.md", "# pay\n");
    stdfs::remove_all(root / ".korvid");
    stdfs::create_directory_symlink("shared/korvid", root / ".korvid");
    w.quiet_commit("bring the link");

    const RunOutput mark =
        w.korvid({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"},
                 R"({"session_id":"s1","tool_name":"ExitPlanMode","tool_input":{"plan":"p"}})");
    EXPECT_EQ(mark.exit_code, 0);
    EXPECT_EQ(testkit::lines_of(mark.err).size(), 1u) << mark.err;
    EXPECT_NE(mark.err.find(".korvid is a link (to shared/korvid)"), std::string::npos) << mark.err;
    w.stage("b.txt");
    const auto committed = w.commit({"-m", "add b"});
    ASSERT_TRUE(committed.ok()) << committed.err;
    const auto said = lines_starting(committed.err, NOT_RECORDED);
    ASSERT_EQ(said.size(), 1u) << committed.err;
    EXPECT_NE(said[0].find(".korvid is a link (to shared/korvid)"), std::string::npos) << said[0];

    for (const char* kept : {"log.jsonl", "attestations", "ledgers"})
        EXPECT_FALSE(stdfs::exists(root / "shared/korvid/.platform" / kept)) << kept;
}

// `.korvid/.platform/ledgers` committed as a link out, where a ledger of the attested change's
// name lies: the commit is recorded with its attestation, and the ledger there is neither
// brought into the record (which is uploaded) nor removed.
TEST(SyncRecord, TheRecordTakesNoLedgerFromOutsideTheClone) {
    Wired w;
    write_file(w.outside.path() / "pay.jsonl", "{\"theirs\": true}\n");
    write_file(w.outside.path() / "pay.jsonl.lock", "");
    const stdfs::path ledgers = paths::ledger_dir(w.repo.root());
    stdfs::create_directories(ledgers.parent_path());
    stdfs::create_directory_symlink(w.outside.path(), ledgers);
    w.quiet_commit("bring the link");
    w.stage("b.txt");
    const RunOutput attested =
        w.korvid({"attest", "--staged-diff-hash", *staged_hash::get_staged_diff_hash(w.repo.root()),
                  "--model", "m1", "--summary", "agent: pay", "--task-type", "feature", "--rules",
                  R"({"checked": true, "applicable": []})", "--provenance",
                  R"({"type": "spec", "korvid_change_specs": ["pay"]})"});
    ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
    const auto committed = w.commit({"-m", "agent: pay"});
    ASSERT_TRUE(committed.ok()) << committed.err;

    const auto lines = w.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["commit"], w.repo.head());
    EXPECT_EQ(lines.back()["summary"], "agent: pay");
    EXPECT_EQ(read_file(w.outside.path() / "pay.jsonl"), "{\"theirs\": true}\n");
    EXPECT_TRUE(stdfs::exists(w.outside.path() / "pay.jsonl.lock"));
    EXPECT_FALSE(stdfs::exists(paths::archived_ledger(w.repo.root(), w.repo.head())));
}

// The git folder's place of copies cannot take the record's copy (a file stands where the
// folder goes; the folder is read-only, as on a full or failing file system, once the
// checkout's id was made): the commit says so in one line, its line carries this checkout's
// mark instead, and the record goes up with the next sync all the same, under no warning. A
// line that carries a mark made for another line stays back.
TEST(SyncRecord, ARecordWhoseCopyCannotBeWrittenStillGoesUp) {
    enum class Way { FileAtTheFolder, ReadOnlyFolder };
    const std::pair<const char*, Way> cases[] = {
        {"a file where the copies' folder goes", Way::FileAtTheFolder},
        {"a read-only copies' folder", Way::ReadOnlyFolder},
    };
    const bool namespaces = process::run({"unshare", "-rm", "true"}, {}).ok();
    for (const auto& [name, way] : cases) {
        SCOPED_TRACE(name);
        if (way == Way::ReadOnlyFolder && !namespaces) {
            std::cout << "[ SKIPPED  ] " << name << ": no mount namespace (unshare -rm)\n";
            continue;
        }
        Wired w;
        write_file(paths::config_yaml(w.repo.root()), "project_id: 7\n");
        const stdfs::path unsent = w.repo.root() / ".git/korvid/unsent";
        std::vector<std::string> wrap;
        std::string earlier;
        if (way == Way::FileAtTheFolder) {
            stdfs::create_directories(unsent.parent_path());
            write_file(unsent, "not a folder\n");
        } else {
            w.stage("a.txt");
            ASSERT_TRUE(w.commit({"-m", "person: add a"}).ok());
            earlier = w.repo.head();
            ASSERT_FALSE(stdfs::is_empty(unsent));
            wrap = {"unshare",
                    "-rm",
                    "sh",
                    "-c",
                    "mount --bind .git/korvid/unsent .git/korvid/unsent && "
                    "mount -o remount,bind,ro .git/korvid/unsent && exec \"$@\"",
                    "sh"};
        }
        w.stage("b.txt");
        const auto made = w.commit({"-m", "agent: add b"}, wrap);
        ASSERT_TRUE(made.ok()) << made.err;
        const std::string own = w.repo.head();
        const auto said = lines_starting(made.err, "korvid could not keep its own copy");
        EXPECT_EQ(said.size(), 1u) << made.err;
        EXPECT_EQ(lines_starting(made.err, NOT_RECORDED).size(), 0u) << made.err;
        json::Json marked;
        for (const auto& line : w.log_lines())
            if (line["commit"] == own)
                marked = line;
        ASSERT_TRUE(marked.contains("checkout_mark")) << marked.dump();

        // The same mark on a line of another commit (the first one, which has no line) makes
        // no line this checkout's.
        json::Json forged = marked;
        forged["commit"] = w.repo.git({"rev-list", "--max-parents=0", "HEAD"}).substr(0, 40);
        forged["summary"] = "forged";
        {
            std::string log = read_file(paths::log_jsonl(w.repo.root()));
            write_file(paths::log_jsonl(w.repo.root()), log + forged.dump() + "\n");
        }

        testkit::FakeService service;
        service.route("POST", "/api/agent/projects/7/attestations", {.body = "{}"});
        const RunOutput run = testkit::run_korvid({.args = {"sync", "--hook"},
                                                   .cwd = w.repo.root(),
                                                   .env = {{"KORVID_SKIP_PLATFORM_SKILLS", "1"},
                                                           {"KORVID_API_KEY", "sk-test-123456789"},
                                                           {"KORVID_API_URL", service.base_url()}},
                                                   .home = w.home.path()});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        std::vector<std::string> sent;
        for (const auto& request : service.requests()) {
            if (request.path != "/api/agent/projects/7/attestations")
                continue;
            const json::Json body = json::Json::parse(request.body);
            for (const auto& record : body["attestations"]) {
                sent.push_back(record["commit"].get<std::string>());
                EXPECT_FALSE(record.contains("checkout_mark")) << record.dump();
            }
        }
        std::vector<std::string> expected{own};
        if (!earlier.empty())
            expected.insert(expected.begin(), earlier);
        std::sort(sent.begin(), sent.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sent, expected) << run.out << run.err;
        EXPECT_NE(run.err.find("Not uploading 1 commit record(s) of .korvid/.platform/log.jsonl "
                               "that this checkout did not write\n"),
                  std::string::npos)
            << run.err;
        for (const auto& line : w.log_lines()) {
            if (line["commit"] == own) {
                EXPECT_EQ(line["synced"], true) << line.dump();
            }
        }
    }
}

} // namespace
} // namespace korvid::e2e
