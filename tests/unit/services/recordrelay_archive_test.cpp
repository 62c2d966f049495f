/*
 * Checks what log_attestation refuses to write and what it leaves on disk after a failure. A
 * record goes to two places, an archive file named by its commit and a line in the log, and the
 * tests hold the two together: a failed call leaves neither an archive file without its line nor a
 * line without its file. Failures are provoked with a bad commit id, a directory in the log's
 * place and a link that leads out of the repository.
 */
#include "korvid/platform/paths.hpp"
#include "korvid/services/milestonechain.hpp"
#include "korvid/services/recordrelay.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/utils/sidecarlatch.hpp"

#include "recordrelay_pending_fixture.hpp"
#include "unit/support/python_oracle.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace korvid::pending_test {
namespace {

namespace detail = recordrelay::detail;

class ArchiveTest : public RepoTest {
  protected:
    // Takes the options by value, so filling in the fixture's root does not touch the caller's
    // copy.
    void file(const Json& record, detail::LogAttestationOptions options) const {
        if (!options.repo_root)
            options.repo_root = root();
        detail::log_attestation(log_path(), paths::attestations_dir(root()), record, options);
    }
    // Looks at the link itself, so a dangling link counts as present. An error while looking reads
    // as absent.
    [[nodiscard]] bool exists(const stdfs::path& path) const {
        std::error_code ec;
        return stdfs::exists(stdfs::symlink_status(path, ec));
    }
    // A change with a live ledger (one record) and a session pointer bound to it.
    void start_change(const std::string& slug) const {
        (void)milestonechain::append(root(), slug, "milestone", Json{{"kind", "tests-run"}});
        milestonechain::detail::write_pointer(root(), "k-" + slug, slug, "sess");
    }
    // A record whose data has no kind yields an empty string, so the list keeps one entry per
    // non-blank line.
    [[nodiscard]] std::vector<std::string> kinds_in(const stdfs::path& ledger) const {
        std::vector<std::string> kinds;
        for (const auto& line : testkit::lines_of(testkit::read_file(ledger))) {
            if (!line.empty())
                kinds.push_back(Json::parse(line)["data"].value("kind", ""));
        }
        return kinds;
    }
};

// A record filed under "unknown" would be overwritten by every later one that misses its
// commit, and the commit names the archive file.
TEST_F(ArchiveTest, RecordWithoutAFullCommitIdIsRefusedBeforeAnythingIsWritten) {
    // A plain directory has no HEAD to take a commit from, so the case without an override fails
    // too. The others are a path, a 12-digit abbreviation and a symbolic name.
    testkit::TempDir not_a_repo;
    for (const std::optional<std::string>& commit :
         {std::optional<std::string>(), std::optional<std::string>("../../escape"),
          std::optional<std::string>(first_.substr(0, 12)), std::optional<std::string>("HEAD")}) {
        EXPECT_THROW(detail::log_attestation(
                         log_path(), paths::attestations_dir(root()), Json{{"summary", "x"}},
                         {.commit_override = commit, .repo_root = not_a_repo.path()}),
                     ValueError);
    }
    EXPECT_FALSE(exists(paths::attestations_dir(root())));
    EXPECT_FALSE(exists(log_path()));
}

TEST_F(ArchiveTest, ArchiveFileOfALineThatCouldNotBeWrittenIsRemoved) {
    stdfs::create_directories(log_path()); // the log's place is taken: no line can be written
    EXPECT_ANY_THROW(file(Json{{"summary", "x"}}, {.commit_override = first_}));
    EXPECT_FALSE(exists(archive_of(first_)));
}

TEST_F(ArchiveTest, WritesLeadingOutOfTheRepositoryAreRefused) {
    testkit::TempDir outside;
    stdfs::create_directories(paths::platform_dir(root()));
    // The link sits inside the repository but its target does not, so the path alone looks
    // harmless.
    stdfs::create_directory_symlink(outside.path(), paths::attestations_dir(root()));
    EXPECT_THROW(file(Json{{"summary", "x"}}, {.commit_override = first_}), std::system_error);
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
    EXPECT_FALSE(exists(log_path()));
}

} // namespace
} // namespace korvid::pending_test
