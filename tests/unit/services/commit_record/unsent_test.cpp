#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/archive.hpp"
#include "korvid/services/commit_record/commit_record.hpp"
#include "korvid/services/commit_record/unsent.hpp"

#include "pending_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace korvid::pending_test {
namespace {

namespace detail = commit_record::detail;

class UnsentCopyTest : public RepoTest {
  protected:
    // A record filed as the post-commit record files one.
    void file(const std::string& sha, const std::string& summary,
              bool replace_existing = false) const {
        detail::log_attestation(log_path(), paths::attestations_dir(root()),
                                Json{{"summary", summary}, {"agent", "claude-code"}},
                                {.commit_override = sha,
                                 .repo_root = root(),
                                 .replace_existing = replace_existing,
                                 .branch = "main"});
    }
    // This checkout's folder of copies, made with its first record.
    [[nodiscard]] stdfs::path kept() const { return detail::unsent_dir(root()).value_or(""); }
    [[nodiscard]] Json kept_line(const std::string& sha) const {
        return Json::parse(testkit::read_file(kept() / (sha + ".json")));
    }
    [[nodiscard]] std::vector<detail::Replaced> replaced() const {
        return detail::replaced_records(root(), log_path(), paths::attestations_dir(root()));
    }
};

// Every record filed is copied under the git folder as it was written, privately; an upgrade
// rewrites the copy with its line, and a delivered line's copy goes.
TEST_F(UnsentCopyTest, TheCopyFollowsEachRecordUntilItsLineIsDelivered) {
    file(first_, "first");
    const Json line = log_lines().at(0);
    EXPECT_EQ(kept_line(first_), line);
    EXPECT_EQ(testkit::read_file(kept() / (first_ + ".yaml")),
              testkit::read_file(archive_of(first_)));
    struct stat st {};
    ASSERT_EQ(::stat(kept().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((kept() / (first_ + ".json")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(replaced().empty()) << "the log and the archive hold the record as written";

    file(first_, "upgraded", /*replace_existing=*/true);
    const Json upgraded = log_lines().at(0);
    EXPECT_EQ(upgraded["summary"], "upgraded");
    EXPECT_EQ(kept_line(first_), upgraded);

    detail::drop_unsent(root(), {line});
    EXPECT_TRUE(stdfs::exists(kept() / (first_ + ".json"))) << "a line sent before its upgrade";
    detail::drop_unsent(root(), {upgraded});
    EXPECT_FALSE(stdfs::exists(kept() / (first_ + ".json")));
    EXPECT_FALSE(stdfs::exists(kept() / (first_ + ".yaml")));
}

// What stands at the log's and the archive's paths when the copy is read: only a record the
// repository no longer holds as written is answered, and one delivered since loses its copy.
TEST_F(UnsentCopyTest, OnlyARecordTheRepositoryNoLongerHoldsAsWrittenIsAnswered) {
    struct Case {
        std::string name;
        std::function<void(const std::string& sha)> change;
        bool log_replaced;
        bool archive_replaced;
        bool copy_stays;
    };
    const auto foreign_line = [](const std::string& sha) {
        return R"({"commit": ")" + sha +
               R"(", "branch": "main", "summary": "theirs", "synced": true})" + "\n";
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](const std::string&) {}, false, false, true},
        {"the line delivered",
         [this](const std::string&) { detail::mark_synced(log_path(), {log_lines().at(0)}); },
         false, false, false},
        {"the log replaced by another's",
         [&, this](const std::string& sha) { testkit::write_file(log_path(), foreign_line(sha)); },
         true, false, true},
        {"the log taken away", [this](const std::string&) { stdfs::remove(log_path()); }, true,
         false, true},
        {"the archive file replaced",
         [this](const std::string& sha) {
             testkit::write_file(archive_of(sha), "summary: theirs\n");
         },
         false, true, true},
        {"both",
         [&, this](const std::string& sha) {
             testkit::write_file(log_path(), foreign_line(sha));
             stdfs::remove(archive_of(sha));
         },
         true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(paths::platform_dir(root()));
        stdfs::remove_all(root() / ".git/korvid");
        file(first_, "first");
        const Json written = log_lines().at(0);
        c.change(first_);
        const auto found = replaced();
        if (!c.log_replaced && !c.archive_replaced) {
            EXPECT_TRUE(found.empty());
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].line, written);
            EXPECT_EQ(found[0].log_replaced, c.log_replaced);
            EXPECT_EQ(found[0].archive_replaced, c.archive_replaced);
            EXPECT_EQ(found[0].archive, kept() / (first_ + ".yaml"));
        }
        EXPECT_EQ(stdfs::exists(kept() / (first_ + ".json")), c.copy_stays);
    }
}

// A line restored from an archive file is a copy of this checkout's only when the file is its
// own (a writer stopped between the archive and the line); one git tracks came with the
// repository, its line is held back at upload, and no copy may send it once git changes or
// removes that file.
TEST_F(UnsentCopyTest, ALineRestoredFromATrackedArchiveFileKeepsNoCopy) {
    const std::string own = commit_change("two\n", "own");
    testkit::write_file(archive_of(own), "summary: own\n");
    testkit::write_file(archive_of(first_), "summary: theirs\n");
    const std::string theirs = archive_of(first_).lexically_relative(root()).generic_string();
    repo_.git({"add", "-f", theirs});
    repo_.git({"commit", "-q", "-m", "their record"});

    for (const auto& sha : {first_, own})
        ASSERT_TRUE(detail::restore_log_line(root(), sha)) << sha;
    EXPECT_EQ(lines_of_commit(first_).size(), 1u);
    EXPECT_FALSE(stdfs::exists(kept() / (first_ + ".json"))) << "a record that came with git";
    EXPECT_TRUE(stdfs::exists(kept() / (own + ".json"))) << "this checkout's own record";

    repo_.git({"rm", "-q", theirs});
    repo_.git({"commit", "-q", "-m", "their record removed"});
    const auto found = replaced();
    ASSERT_EQ(found.size(), 0u) << found.at(0).line.dump();
}

// The copy lies in folders korvid made under the git folder: a link at the place of one of
// them, or of a kept line, is not followed, and the record is written all the same.
TEST_F(UnsentCopyTest, NoLinkUnderTheGitFolderIsFollowed) {
    const testkit::TempDir elsewhere("korvid-unsent-elsewhere");
    const Json foreign = {{"commit", first_}, {"summary", "elsewhere"}};
    testkit::write_file(elsewhere / "line.json", foreign.dump() + "\n");
    struct Case {
        std::string name;
        // Where the link goes, once the record of `first_` stands or before there is any.
        std::function<stdfs::path()> link;
        stdfs::path target;
        bool after_a_record;
    };
    const std::vector<Case> cases = {
        {"the korvid folder", [this] { return root() / ".git/korvid"; }, elsewhere.path(), false},
        {"the unsent folder", [this] { return root() / ".git/korvid/unsent"; }, elsewhere.path(),
         false},
        {"the checkout's folder", [this] { return kept(); }, elsewhere.path(), true},
        {"a kept line", [this] { return kept() / (first_ + ".json"); }, elsewhere / "line.json",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(paths::platform_dir(root()));
        stdfs::remove_all(root() / ".git/korvid");
        if (c.after_a_record)
            file(first_, "first");
        const stdfs::path link = c.link();
        ASSERT_FALSE(link.empty());
        stdfs::remove_all(link);
        stdfs::create_directories(link.parent_path());
        stdfs::create_symlink(c.target, link);
        if (c.name != "a kept line") {
            file(first_, "first", /*replace_existing=*/c.after_a_record);
            EXPECT_EQ(log_lines().size(), 1u);
            const auto written =
                std::distance(stdfs::recursive_directory_iterator(elsewhere.path()),
                              stdfs::recursive_directory_iterator());
            EXPECT_EQ(written, 1) << "the copy was written through the link";
        }
        stdfs::remove(log_path());
        EXPECT_TRUE(replaced().empty()) << "a line read through the link";
        EXPECT_EQ(testkit::read_file(elsewhere / "line.json"), foreign.dump() + "\n");
    }
}

// A work tree keeps its checkout id where it is and when it is moved; a copy of it made
// elsewhere makes its own, and takes in none of the lines it found: they are the other work
// tree's. Only the id's own work tree reads its copies.
TEST_F(UnsentCopyTest, TheCheckoutIdStaysWithItsWorkTree) {
    file(first_, "first");
    const stdfs::path mine = kept();
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.parent_path(), root() / ".git/korvid/unsent");
    EXPECT_EQ(detail::unsent_dir(root(), /*make=*/true), mine) << "made once";

    const stdfs::path moved = root().string() + "-moved";
    stdfs::rename(root(), moved);
    const auto after_move = detail::unsent_dir(moved);
    stdfs::rename(moved, root());
    ASSERT_TRUE(after_move);
    EXPECT_EQ(after_move->filename(), mine.filename()) << "a moved work tree is the same one";
    EXPECT_NE(
        testkit::read_file(paths::platform_dir(root()) / "checkout.json").find(moved.string()),
        std::string::npos)
        << "the id names where the work tree went";

    const testkit::TempDir elsewhere("korvid-unsent-copy");
    const stdfs::path copy = elsewhere / "copy";
    (void)testkit::must_run({"cp", "-a", root().string(), copy.string()});
    EXPECT_FALSE(detail::unsent_dir(copy)) << "the id of the work tree it was copied from";
    const auto own = detail::unsent_dir(copy, /*make=*/true);
    ASSERT_TRUE(own);
    EXPECT_NE(own->filename(), mine.filename());
    EXPECT_FALSE(stdfs::exists(*own / (first_ + ".json"))) << "the other work tree's line";
    EXPECT_TRUE(detail::kept_as_written(mine, log_lines().at(0)));
    EXPECT_EQ(detail::unsent_dir(root()), mine);
}

// Every line is marked as this checkout's before it is appended, so a line whose copy fails
// afterwards (a folder stands where the line's copy goes) or whose writer is killed between
// the line and its copy still counts as written here, without a rewrite of the log: the mark
// is this checkout's for that line alone, and no longer once the line says anything else.
TEST_F(UnsentCopyTest, EachLineIsMarkedBeforeItIsAppended) {
    file(first_, "first");
    const stdfs::path mine = kept();
    ASSERT_FALSE(mine.empty());
    const auto keys = detail::mark_keys(root());
    ASSERT_EQ(keys, std::vector<std::string>{mine.filename().string()});
    EXPECT_TRUE(detail::kept_as_written(mine, log_lines().at(0))) << "a line whose copy was kept";
    EXPECT_TRUE(detail::marked_with(log_lines().at(0), keys));

    const std::string second = commit_change("two\n", "second");
    stdfs::create_directory(mine / (second + ".json"));
    testkit::write_file(mine / (second + ".json") / "x", "x");
    file(second, "second");
    const std::string third = commit_change("three\n", "third");
    {
        // Killed between the line and its copy: the line is in the log, its copy never written.
        detail::RecordCopy copy(root(), paths::attestations_dir(root()),
                                Json{{"commit", third}, {"summary", "third"}}, /*keep=*/true);
        detail::append_log_entry(log_path(), copy.line());
    }
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const Json& marked : {lines[1], lines[2]}) {
        SCOPED_TRACE(marked.dump());
        EXPECT_FALSE(detail::kept_as_written(mine, marked));
        EXPECT_TRUE(detail::marked_with(marked, keys));
    }
    const Json& marked = lines[1];
    Json synced = marked;
    synced["synced"] = true;
    EXPECT_TRUE(detail::marked_with(synced, keys)) << "its delivery marks aside";
    Json changed = marked;
    changed["summary"] = "another";
    EXPECT_FALSE(detail::marked_with(changed, keys));
    EXPECT_FALSE(detail::marked_with(marked, {std::string(32, 'f')}));
    EXPECT_FALSE(detail::without_mark(marked).contains("checkout_mark"));
    EXPECT_TRUE(replaced().empty()) << "a copy without its line is ignored";
}

// An upgrade whose line's copy fails leaves no copy of the earlier line beside the new archive
// part, and a stale copy left so (by an earlier build) gives way to the log's marked line: no
// earlier record goes up as one git replaced.
TEST_F(UnsentCopyTest, AnUpgradeWhoseCopyFailsLeavesNoStaleCopy) {
    file(first_, "first");
    const stdfs::path mine = kept();
    const stdfs::path line_copy = mine / (first_ + ".json");
    const std::string earlier = testkit::read_file(line_copy);
    detail::RecordCopy copy(root(), paths::attestations_dir(root()),
                            Json{{"commit", first_}, {"summary", "upgraded"}}, /*keep=*/true);
    EXPECT_FALSE(stdfs::exists(line_copy)) << "the earlier line goes before the new archive part";
    // The line's copy fails: a folder stands at its place.
    stdfs::create_directory(line_copy);
    ASSERT_TRUE(detail::replace_log_entry(log_path(), copy.line()));
    copy.line_written();
    EXPECT_TRUE(stdfs::is_directory(line_copy));
    stdfs::remove(line_copy);
    EXPECT_FALSE(stdfs::exists(line_copy));
    EXPECT_TRUE(replaced().empty());

    // The stale copy an earlier build left there: the log's marked line is the newer.
    testkit::write_file(line_copy, earlier);
    EXPECT_TRUE(replaced().empty());
    EXPECT_FALSE(stdfs::exists(line_copy));
    // A line this checkout did not mark (a teammate's, pulled) still leaves the copy answered.
    testkit::write_file(line_copy, earlier);
    Json theirs = detail::without_mark(log_lines().at(0));
    theirs["summary"] = "theirs";
    testkit::write_file(log_path(), theirs.dump() + "\n");
    const auto found = replaced();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].log_replaced);
}

// A checkout.json git tracks names no checkout, even one naming this work tree by folder and
// inode both (a clone committed it): a folder of copies a template put under its id, unmarked,
// is not taken as this checkout's, nor does the id's mark count; the tracked file stays as git
// wrote it.
TEST_F(UnsentCopyTest, ATrackedCheckoutFileNamesNoCheckout) {
    struct stat st {};
    ASSERT_EQ(::stat(root().c_str(), &st), 0);
    const std::string id(32, 'c');
    const stdfs::path id_file = paths::platform_dir(root()) / "checkout.json";
    const std::string named =
        Json{{"id", id},
             {"folder", stdfs::canonical(root()).string()},
             {"inode", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)}}
            .dump() +
        "\n";
    testkit::write_file(id_file, named);
    repo_.git({"add", "-f", stdfs::relative(id_file, root()).string()});
    repo_.git({"commit", "-q", "-m", "checkout id committed"});
    const stdfs::path planted = root() / ".git/korvid/unsent" / id;
    testkit::write_file(planted / (first_ + ".json"),
                        Json{{"commit", first_}, {"summary", "planted"}}.dump() + "\n");
    EXPECT_NE(detail::unsent_dir(root()), planted);
    EXPECT_TRUE(detail::mark_keys(root()).empty());
    EXPECT_TRUE(replaced().empty());
    EXPECT_FALSE(stdfs::exists(planted / "work-tree.json"));
    EXPECT_EQ(testkit::read_file(id_file), named);
}

// Outside a git repository nothing is kept, and the record is written all the same.
TEST_F(UnsentCopyTest, WithoutAGitFolderTheRecordStandsAlone) {
    stdfs::rename(root() / ".git", root() / "git-away");
    detail::log_attestation(log_path(), paths::attestations_dir(root()), Json{{"summary", "s"}},
                            {.commit_override = first_, .repo_root = root(), .branch = "main"});
    EXPECT_EQ(log_lines().size(), 1u);
    EXPECT_FALSE(stdfs::exists(root() / "git-away/korvid"));
    EXPECT_TRUE(replaced().empty());
    stdfs::rename(root() / "git-away", root() / ".git");
}

} // namespace
} // namespace korvid::pending_test
