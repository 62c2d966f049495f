// The sync command's change-spec phases, spend summary and seeding, against real git
// repositories in temp dirs and the fake hosted service on loopback.

#include "captured_console.hpp"
#include "fakeservice/fake_service.hpp"
#include "lock_holder.hpp"
#include "scoped_env.hpp"
#include "testkit.hpp"

#include "korvid/commands/sync/sync.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/protocol/api/frame.hpp"
#include "korvid/services/spec_templates.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvid;
using testkit::CannedResponse;
using testkit::CapturedConsole;
using testkit::FakeService;
using testkit::GitRepo;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;
namespace detail = sync::detail;
namespace stdfs = std::filesystem;

// The 7 in both paths is the project id that the helpers below pass along. A different id there
// would miss the routes registered on the fake service.
const std::string DELTAS_PATH = "/api/agent/projects/7/specs/deltas";
const std::string CHANGES_PATH = "/api/state/7/specs/changes";

// Pairs one temporary repository with one fake service. The helpers run a sync phase against both
// and return the console text, so a test can compare what was printed with what was sent.
struct Repo {
    GitRepo git;
    FakeService service;

    [[nodiscard]] const stdfs::path& root() const { return git.root(); }
    [[nodiscard]] stdfs::path changes() const { return paths::changes_dir(root()); }
    void spec_file(const std::string& rel, std::string_view text) const {
        write_file(changes() / rel, text);
    }
    [[nodiscard]] std::string upload(const std::vector<std::string>& slugs) const {
        CapturedConsole captured;
        detail::upload_pending_deltas("key-123456789", service.base_url(), root(), 7, slugs);
        return captured.text();
    }
    // The id is a JSON value rather than a number so that a test can also pass null.
    [[nodiscard]] std::string cleanup(const json::Json& project_id = 7) const {
        CapturedConsole captured;
        detail::cleanup_archived_locals("key-123456789", service.base_url(), root(), project_id);
        return captured.text();
    }
    // Takes the bare JSON array and wraps it in the object that the change-spec listing answers
    // with.
    void rows(const std::string& body) {
        service.route("GET", CHANGES_PATH, {.body = R"({"change_specs": )" + body + "}"});
    }
    // Returns the bodies posted to the delta route in order of arrival. Requests to other paths
    // are left out, and a body that is not valid JSON throws, which fails the test.
    [[nodiscard]] std::vector<json::Json> sent() const {
        std::vector<json::Json> bodies;
        for (const auto& request : service.requests())
            if (request.path == DELTAS_PATH)
                bodies.push_back(json::parse_or_throw(request.body));
        return bodies;
    }
};

CannedResponse answer(std::string body) {
    return {.status = 200, .body = std::move(body)};
}

// ---- Delta upload: how answers are told apart and reported ----------------------------------

TEST(SyncDeltaUpload, AnswersClassifiedIntoOneSummaryLine) {
    struct Case {
        std::vector<std::string> answers; // one per delta file, in order
        std::string summary;              // the summary line, "" for none
    };
    // Each answer puts its delta in one group and the line adds up the groups. Two "active" and
    // one "skipped" give "2 uploaded, 1 tracked"; when all deltas fall into one group the wording
    // changes, as in "already merged (2 deltas)".
    const std::vector<Case> cases{
        {{R"({"status": "active"})"}, "✓ feat — uploaded 1 delta (pending PR merge)\n"},
        {{R"({"status": "archived"})", R"({"status": "archived"})"},
         "✓ feat — already merged (2 deltas)\n"},
        {{R"({"status": "active"})", R"({"status": "active"})", R"({"skipped": true})"},
         "✓ feat — 2 uploaded, 1 tracked\n"},
        // archived wins over skipped; skipped wins over active; merged counts as uploaded.
        {{R"({"status": "archived", "skipped": true})", R"({"status": "active", "skipped": 1})",
          R"({"status": "other", "merged": true})"},
         "✓ feat — 1 uploaded, 1 tracked, 1 already merged\n"},
        {{R"({"skipped": true})", R"({"skipped": true})"}, "✓ feat — 2 deltas tracked\n"},
        // Status values compare exactly.
        {{R"({"status": "Active", "skipped": 0})"}, ""},
    };
    // A new repository and service for each case keep the request counts and answer sequences
    // apart.
    for (const Case& c : cases) {
        Repo repo;
        std::vector<CannedResponse> answers;
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            // One file per answer, d0.md, d1.md and so on. The summary depends on totals alone, so
            // it does not matter which file receives which answer.
            repo.spec_file("feat/deltas/d" + std::to_string(i) + ".md", "real content\n");
            answers.push_back(answer(c.answers[i]));
        }
        repo.service.route_sequence("POST", DELTAS_PATH, answers);
        const std::string out = repo.upload({"feat"});
        SCOPED_TRACE(c.summary);
        // Only the start and the end are compared, because the last case has no summary line and
        // something else may stand between the heading and the closing blank line.
        EXPECT_TRUE(out.starts_with("  change specs\n" + c.summary)) << out;
        EXPECT_TRUE(out.ends_with("\n\n")) << out;
        EXPECT_EQ(repo.sent().size(), c.answers.size());
    }
}

TEST(SyncDeltaUpload, PayloadCarriesDomainTextBranchAndCompanions) {
    Repo repo;
    // The branch name can be resolved only once a commit exists; in a repository without one,
    // rev-parse has no HEAD to name.
    repo.git.commit_all("init");
    // The three lines end in CRLF, a lone CR and LF. All of them must reach the service as LF.
    repo.spec_file("feat/deltas/delta.md", "line one\r\nline two\rthree\n");
    repo.spec_file("feat/proposal.md", "why [bold]\n");
    repo.spec_file("feat/tasks.md", "- [ ] do\n");
    repo.service.route("POST", DELTAS_PATH, answer(R"({"status": "active"})"));
    (void)repo.upload({"feat"});

    const auto sent = repo.sent();
    ASSERT_EQ(sent.size(), 1u);
    // The name is asked of git because the default branch depends on the machine's configuration.
    // The output ends in a newline, which is cut off below.
    const std::string branch = repo.git.git({"rev-parse", "--abbrev-ref", "HEAD"});
    json::Json expected = json::Json::object();
    expected["feature_slug"] = "feat";
    expected["domain"] = "general"; // the stem "delta" is the general domain
    expected["delta"] = "line one\nline two\nthree\n";
    expected["branch_name"] = branch.substr(0, branch.find('\n'));
    // Companion files travel as plain text beside the delta, brackets included. There is no
    // design.md here, and the expected body has no key for one.
    expected["proposal"] = "why [bold]\n";
    expected["tasks"] = "- [ ] do\n";
    // Comparing the whole body as text makes an extra or a missing key fail just as a wrong value
    // does.
    EXPECT_EQ(json::dump_default(sent[0]), json::dump_default(expected));
}

TEST(SyncDeltaUpload, StubsAreNeverSentCrlfIncluded) {
    Repo repo;
    // Untouched files of every stem kind: a primitive type, the generic delta, a capability.
    std::string crlf;
    // Rewrites the template with CRLF line ends, as a checkout on another system might leave it.
    // Compared byte for byte it would look edited and be uploaded.
    for (char c : spec_templates::reference_for_stem("architecture")) {
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    repo.spec_file("feat/deltas/architecture.md", crlf);
    repo.spec_file("feat/deltas/delta.md", spec_templates::reference_for_stem("delta"));
    repo.spec_file("feat/deltas/billing.md", spec_templates::reference_for_stem("billing"));
    // The capability template of another domain is not this file's stub.
    repo.spec_file("other/deltas/payments.md", spec_templates::reference_for_stem("billing"));
    repo.service.route("POST", DELTAS_PATH, answer(R"({"status": "active"})"));

    // A change spec made up of stubs is passed over without a line of its own, so "feat" does not
    // appear in the output.
    EXPECT_EQ(repo.upload({"feat", "other"}),
              "  change specs\n✓ other — uploaded 1 delta (pending PR merge)\n\n");
    ASSERT_EQ(repo.sent().size(), 1u);
    // The domain is the file's stem, payments, although the text inside is the billing template.
    EXPECT_EQ(repo.sent()[0]["domain"], "payments");
}

TEST(SyncDeltaUpload, MissingAndEmptySpecsWarnAndTheNextSlugGoesOn) {
    Repo repo;
    // legacy has just the old specs/ folder, which is still read after a warning. When both
    // folders exist, as in "both", deltas/ alone counts.
    repo.spec_file("legacy/specs/api.md", "content\n");
    // A deltas/ folder without a Markdown file gets a different warning from a change spec with no
    // such folder: the first names the folder, the second, for "bare", does not.
    repo.spec_file("empty/deltas/notes.txt", "not a delta\n");
    stdfs::create_directories(repo.changes() / "bare");
    repo.spec_file("both/deltas/x.md", "content\n");
    repo.spec_file("both/specs/y.md", "content\n");
    // The first answer goes to legacy/api and the second to both/x, where {} matches no known
    // outcome and is reported. The third would be used only if specs/y.md were sent as well.
    repo.service.route_sequence(
        "POST", DELTAS_PATH,
        {answer(R"({"status": "active"})"), answer("{}"), {.status = 404, .body = "{}"}});
    // The slugs are handled in the order given. Four of the five cause a warning of some kind
    // before or instead of a summary, and none of them stops the next.
    EXPECT_EQ(repo.upload({"gone", "legacy", "empty", "bare", "both"}),
              "  change specs\n"
              "⚠ Referenced change spec 'gone' not found in .korvid/changes/ — skipping\n"
              "⚠ Change spec 'legacy' uses legacy 'specs/' folder — rename it to 'deltas/' "
              "(korvid sync auto-migrates when no 'deltas/' folder already exists)\n"
              "✓ legacy — uploaded 1 delta (pending PR merge)\n"
              "⚠ Change spec 'empty' has no delta specs in .korvid/changes/empty/deltas — "
              "skipping\n"
              "⚠ Change spec 'bare' has no delta specs — skipping\n"
              "⚠   both/x: unexpected response {}\n"
              "\n");
    EXPECT_EQ(repo.sent().size(), 2u); // only deltas/ of "both" is read
}

TEST(SyncDeltaUpload, FailuresAndUnexpectedAnswersFollowTheSummaryAsLiteralText) {
    Repo repo;
    repo.spec_file("feat/deltas/a.md", "content a\n");
    repo.spec_file("feat/deltas/b.md", "content b\n");
    // Each file gets its own answer whatever the listing order: the service looks at the
    // domain of the request.
    repo.service.route_sequence(
        "POST", DELTAS_PATH,
        {answer(R"({"status": "[red]odd[/red]", "n": [1, 2]})"), answer(R"({"status": "odd"})")});
    const std::string out = repo.upload({"feat"});
    // The service's answer is echoed as JSON, and its square brackets must appear as they are
    // instead of colouring the line.
    EXPECT_NE(out.find(": unexpected response {\"status\": \"[red]odd[/red]\", \"n\": [1, 2]}\n"),
              std::string::npos)
        << out;

    // A failed request is reported per file, by slug and stem, and the phase still finishes with
    // its blank line.
    Repo failing;
    failing.spec_file("feat/deltas/a.md", "content a\n");
    failing.service.route("POST", DELTAS_PATH, {.status = 404, .body = "{}"});
    const std::string failed = failing.upload({"feat"});
    EXPECT_TRUE(failed.starts_with("  change specs\n⚠   feat/a: upload failed — ")) << failed;
    EXPECT_TRUE(failed.ends_with("\n\n"));
}

TEST(SyncDeltaUpload, NothingAtAllWithoutSlugsOrChangeSpecRoot) {
    Repo repo;
    // There is no .korvid/changes yet, so even the heading is left out and no request is made.
    EXPECT_EQ(repo.upload({"feat"}), "");
    repo.spec_file("feat/deltas/a.md", "content\n");
    // Now the folder exists but no slug is asked for, with the same silent result.
    EXPECT_EQ(repo.upload({}), "");
    EXPECT_EQ(repo.service.request_count(), 0u);
}

// Committed links would send any file of the machine: the change spec is refused whole, with
// one warning, and the next one still goes.
TEST(SyncDeltaUpload, LinksAndPathsOutsideTheRepositoryRefuseTheChangeSpec) {
    TempDir outside("korvid-secret");
    write_file(outside / "id_ed25519", "PRIVATE KEY\n");
    // This outside folder has the layout of a valid change spec, so a link to it would upload
    // normally if links were followed.
    write_file(outside / "spec/deltas/a.md", "outside content\n");

    struct Case {
        std::string name;
        // Lays out the change spec "feat" with one kind of link in it. The loop below adds the
        // harmless "next" to each.
        std::function<void(const Repo&)> plant;
    };
    const std::vector<Case> cases{
        {"delta file link",
         [&](const Repo& r) {
             // The ordinary file beside the link shows that refusal covers the whole change spec:
             // this one must not be sent either.
             r.spec_file("feat/deltas/a.md", "fine\n");
             stdfs::create_symlink(outside / "id_ed25519", r.changes() / "feat/deltas/x.md");
         }},
        {"companion link",
         [&](const Repo& r) {
             r.spec_file("feat/deltas/a.md", "fine\n");
             stdfs::create_symlink(outside / "id_ed25519", r.changes() / "feat/design.md");
         }},
        {"deltas folder link",
         [&](const Repo& r) {
             stdfs::create_directories(r.changes() / "feat");
             stdfs::create_symlink(outside / "spec/deltas", r.changes() / "feat/deltas");
         }},
        {"change-spec folder link",
         [&](const Repo& r) {
             stdfs::create_directories(r.changes());
             stdfs::create_symlink(outside / "spec", r.changes() / "feat");
         }},
        {"link inside the repository",
         [&](const Repo& r) {
             r.spec_file("feat/deltas/a.md", "fine\n");
             r.git.write("notes.md", "in the repository\n");
             // The target lies inside the repository and is refused all the same, since being a
             // link is enough.
             stdfs::create_symlink(r.root() / "notes.md", r.changes() / "feat/deltas/n.md");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo;
        c.plant(repo);
        repo.spec_file("next/deltas/b.md", "next content\n");
        repo.service.route("POST", DELTAS_PATH, answer(R"({"status": "active"})"));
        const std::string out = repo.upload({"feat", "next"});
        EXPECT_TRUE(out.starts_with("  change specs\n⚠ Refusing to upload change spec 'feat': "))
            << out;
        EXPECT_NE(out.find(" is a symbolic link or leads outside the repository — skipping\n"
                           "✓ next — uploaded 1 delta (pending PR merge)\n"),
                  std::string::npos)
            << out;
        const auto sent = repo.sent();
        // The one body belongs to "next": nothing of "feat" was sent before the link was found.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["feature_slug"], "next");
    }

    // `.korvid/changes` itself leading out of the repository.
    Repo linked;
    stdfs::create_directories(linked.root() / ".korvid");
    // With changes itself a link, outside/spec looks like the local change spec "spec". Its own
    // entries are ordinary files, so the check has to cover the folders above the slug too.
    stdfs::create_symlink(outside.path(), linked.changes());
    linked.service.route("POST", DELTAS_PATH, answer(R"({"status": "active"})"));
    const std::string out = linked.upload({"spec"});
    EXPECT_NE(out.find("Refusing to upload change spec 'spec'"), std::string::npos) << out;
    EXPECT_EQ(linked.service.request_count(), 0u);
}

TEST(SyncDeltaUpload, UnreadableOrNonUtf8FileWarnsOnceAndTheNextSlugGoesOn) {
    Repo repo;
    // 0xE9 opens a three-byte sequence in UTF-8, but a newline follows, so the file is not valid
    // text.
    repo.spec_file("latin/deltas/a.md", "caf\xe9\n");
    // This file is valid but belongs to the same change spec, and it is held back with the other:
    // the single request recorded below is for "next".
    repo.spec_file("latin/deltas/b.md", "fine\n");
    repo.spec_file("next/deltas/a.md", "fine\n");
    repo.service.route("POST", DELTAS_PATH, answer(R"({"status": "active"})"));
    const std::string out = repo.upload({"latin", "next"});
    EXPECT_EQ(out, "  change specs\n"
                   "⚠ .korvid/changes/latin/deltas/a.md of change spec 'latin' is not UTF-8 text "
                   "— skipping\n"
                   "✓ next — uploaded 1 delta (pending PR merge)\n\n");
    EXPECT_EQ(repo.sent().size(), 1u);
}

// ---- Archival of merged change specs --------------------------------------------------------

TEST(SyncArchive, OnlyTerminallyArchivedLocalFoldersMove) {
    Repo repo;
    // Five local folders, one for each way a slug can relate to the service's rows. "unknown" has
    // no row at all.
    for (const char* slug : {"merged", "reactivated", "active", "unknown", "cased"})
        repo.spec_file(std::string(slug) + "/proposal.md", "p\n");
    repo.spec_file("loose-file", "x");
    // "merged" is the one folder whose rows all say archived. "reactivated" has an active row as
    // well, which holds it back; "Archived" with a capital does not match; and rows whose slug is
    // null or a number are ignored.
    repo.rows(R"([
        {"feature_slug": "merged", "status": "archived"},
        {"feature_slug": "reactivated", "status": "archived"},
        {"feature_slug": "reactivated", "status": "active"},
        {"feature_slug": "active", "status": "active"},
        {"feature_slug": "cased", "status": "Archived"},
        {"feature_slug": null, "status": "archived"},
        {"feature_slug": 5, "status": "archived"}])");
    const std::string out = repo.cleanup();
    // The message prints the resolved path, so the expectation resolves it as well. The two differ
    // where the temp directory itself is reached through a link.
    const stdfs::path archived = stdfs::canonical(repo.changes()) / ".archived" / "merged";
    EXPECT_EQ(out, "✓ merged — merged upstream, moved local copy to " + archived.string() + "\n");
    EXPECT_EQ(read_file(archived / "proposal.md"), "p\n");
    EXPECT_FALSE(stdfs::exists(repo.changes() / "merged"));
    for (const char* slug : {"reactivated", "active", "unknown", "cased"})
        EXPECT_TRUE(stdfs::exists(repo.changes() / slug)) << slug;
    // One request covers all folders. It asks for every status because the active row of
    // "reactivated" must be seen for that folder to stay.
    ASSERT_EQ(repo.service.request_count(), 1u);
    EXPECT_EQ(repo.service.last_request().query, (testkit::Pairs{{"status", "all"}}));
}

TEST(SyncArchive, NoRequestWithoutProjectRootOrCandidates) {
    Repo repo;
    EXPECT_EQ(repo.cleanup(), "");                      // no .korvid/changes
    // Names that start with a dot are not change specs, and neither is the plain file below. With
    // no candidates the service is not asked.
    repo.spec_file(".archived/old/proposal.md", "p\n"); // only dot-folders
    repo.spec_file("plain.md", "p\n");
    EXPECT_EQ(repo.cleanup(), "");
    repo.spec_file("feat/proposal.md", "p\n");
    // A folder to archive now exists, so the missing request is due to the project id: null and 0
    // both count as none.
    EXPECT_EQ(repo.cleanup(nullptr), "");
    EXPECT_EQ(repo.cleanup(0), "");
    EXPECT_EQ(repo.service.request_count(), 0u);

    // When the listing fails nothing is known about the slugs, so the folder stays and one warning
    // is given.
    repo.service.route("GET", CHANGES_PATH, {.status = 500, .body = "{}"});
    const std::string out = repo.cleanup();
    EXPECT_TRUE(out.starts_with("⚠ Could not query change specs: ")) << out;
    EXPECT_TRUE(stdfs::exists(repo.changes() / "feat"));
}

TEST(SyncArchive, OlderCopyReplacedAndFileInTheWayReported) {
    Repo repo;
    repo.spec_file("feat/proposal.md", "new\n");
    repo.spec_file(".archived/feat/proposal.md", "old\n");
    // This file exists only in the older copy. It has to be gone afterwards, which shows that the
    // copy is replaced and not merged with the new one.
    repo.spec_file(".archived/feat/extra.md", "old\n");
    repo.spec_file("blocked/proposal.md", "p\n");
    repo.spec_file(".archived/blocked", "a regular file\n");
    repo.rows(R"([{"feature_slug": "feat", "status": "archived"},
                  {"feature_slug": "blocked", "status": "archived"}])");
    const std::string out = repo.cleanup();
    EXPECT_EQ(read_file(repo.changes() / ".archived/feat/proposal.md"), "new\n");
    EXPECT_FALSE(stdfs::exists(repo.changes() / ".archived/feat/extra.md"));
    // A regular file is no archived copy: it stays, and so does the local folder.
    const stdfs::path blocked = stdfs::canonical(repo.changes()) / ".archived/blocked";
    // The two slugs are independent: "blocked" fails with a warning while "feat" is archived in
    // the same run.
    EXPECT_NE(out.find("⚠ Could not remove pre-existing " + blocked.string() + ": "),
              std::string::npos)
        << out;
    EXPECT_EQ(read_file(blocked), "a regular file\n");
    EXPECT_TRUE(stdfs::exists(repo.changes() / "blocked/proposal.md"));
}

TEST(SyncArchive, InvalidSlugRefusedAndStays) {
    Repo repo;
    // A slug becomes part of a path that is moved and may replace another, so its form is checked
    // even when the service itself reports it as archived.
    repo.spec_file("Bad Name/proposal.md", "p\n");
    repo.rows(R"([{"feature_slug": "Bad Name", "status": "archived"}])");
    EXPECT_EQ(repo.cleanup(), "⚠ Refusing to archive invalid slug: 'Bad Name'\n");
    EXPECT_TRUE(stdfs::exists(repo.changes() / "Bad Name"));
}

// Committed links at `.korvid`, `.korvid/changes`, `.korvid/changes/.archived` or the slug's
// place in the archive would make the removal of an older copy delete folders elsewhere. Each
// is refused with the line every writer gives, on standard error: a place outside the
// repository with write_target's, a link that stays inside with the line of a link korvid never
// writes through.
TEST(SyncArchive, LinksOutOfTheArchiveAreRefusedAndNothingIsRemoved) {
    struct Case {
        std::string name;
        // Plants one link for the slug "feat". victim is a folder outside the repository with a
        // file that must survive.
        std::function<void(const Repo&, const stdfs::path& victim)> plant;
        std::string refused; // the line's start; it ends with OUTSIDE or LINKED
    };
    const std::string outside = " leads outside the workspace (";
    const std::string linked = " is a link (to ";
    const std::vector<Case> cases{
        {"slug link outside",
         [](const Repo& r, const stdfs::path& victim) {
             stdfs::create_directories(r.changes() / ".archived");
             stdfs::create_symlink(victim, r.changes() / ".archived/feat");
         },
         ".korvid/changes/.archived/feat" + outside},
        {"slug link to the archive itself",
         [](const Repo& r, const stdfs::path&) {
             stdfs::create_directories(r.changes() / ".archived");
             // The link resolves to the archive root. Clearing an older copy through it would take
             // in the archived copies of the other slugs.
             stdfs::create_symlink(r.changes() / ".archived", r.changes() / ".archived/feat");
         },
         ".korvid/changes/.archived/feat" + linked},
        {"archive folder link",
         [](const Repo& r, const stdfs::path& victim) {
             // The archive points at the victim's parent. Since the victim is itself called feat,
             // .archived/feat resolves to exactly that folder.
             stdfs::create_symlink(victim.parent_path(), r.changes() / ".archived");
         },
         ".korvid/changes/.archived/feat" + outside},
        {"archive folder link inside the repository",
         [](const Repo& r, const stdfs::path&) {
             // elsewhere/feat stands where an older copy of "feat" would be found through the
             // link, so keep.md tells whether anything was removed.
             stdfs::create_directories(r.root() / "elsewhere/feat");
             write_file(r.root() / "elsewhere/feat/keep.md", "keep\n");
             stdfs::create_symlink(r.root() / "elsewhere", r.changes() / ".archived");
         },
         ".korvid/changes/.archived" + linked},
        // `.korvid/changes` as a link: even into a folder of the repository, archival refuses.
        {"changes link inside the repository",
         [](const Repo& r, const stdfs::path&) {
             // The real folder is moved aside first because a link cannot be made over an existing
             // name. The local change spec is then reached through the link.
             stdfs::rename(r.changes(), r.root() / "shared");
             stdfs::create_symlink(r.root() / "shared", r.changes());
         },
         ".korvid/changes" + linked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Repo repo;
        TempDir home("korvid-victim");
        const stdfs::path victim = home / "feat";
        write_file(victim / "precious.txt", "keep me\n");
        repo.spec_file("feat/proposal.md", "p\n");
        c.plant(repo, victim);
        repo.rows(R"([{"feature_slug": "feat", "status": "archived"}])");
        warnings::detail::reset();
        ::testing::internal::CaptureStderr();
        // The refusal goes to standard error, so the console text stays empty.
        EXPECT_EQ(repo.cleanup(), "");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(err.starts_with(c.refused)) << err;
        // The ending depends on which of the two refusals applies, and the start of the line
        // already tells: it closes with the "outside" wording or with the "linked" one.
        EXPECT_TRUE(err.ends_with(c.refused.ends_with(outside)
                                      ? "); korvid writes nothing there\n"
                                      : "); korvid writes no archive through it\n"))
            << err;
        // One newline means one line: the same refusal is not repeated by a later step of the run.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(read_file(victim / "precious.txt"), "keep me\n");
        // A refused archival leaves the source in place, so the next sync can try again.
        EXPECT_TRUE(stdfs::exists(repo.changes() / "feat/proposal.md"));
        if (stdfs::exists(repo.root() / "elsewhere")) {
            EXPECT_EQ(read_file(repo.root() / "elsewhere/feat/keep.md"), "keep\n");
        }
    }
}

TEST(SyncArchive, LinkToAnotherArchivedCopyIsRemovedAsALink) {
    Repo repo;
    repo.spec_file("feat/proposal.md", "new\n");
    repo.spec_file(".archived/other/proposal.md", "other\n");
    // Unlike the links refused above, this one leads to another copy within the archive. It is
    // accepted as an older entry, and what has to go is the link, not the folder behind it.
    stdfs::create_symlink(repo.changes() / ".archived/other", repo.changes() / ".archived/feat");
    repo.rows(R"([{"feature_slug": "feat", "status": "archived"}])");
    (void)repo.cleanup();
    // Had the removal followed the link, this copy of "other" would be lost.
    EXPECT_EQ(read_file(repo.changes() / ".archived/other/proposal.md"), "other\n");
    EXPECT_FALSE(stdfs::is_symlink(repo.changes() / ".archived/feat"));
    EXPECT_EQ(read_file(repo.changes() / ".archived/feat/proposal.md"), "new\n");
}

// Two syncs chose the same slug; the first has moved it. The second must not delete the
// fresh archived copy once the source is gone.
TEST(SyncArchive, SecondArchiverFindsTheSourceGoneAndKeepsTheFreshCopy) {
    Repo repo;
    repo.spec_file(".archived/feat/proposal.md", "fresh\n");
    stdfs::create_directories(repo.changes());
    CapturedConsole captured;
    // changes/feat does not exist here, which is the state the second sync meets after the first
    // has moved the folder. The source has to be checked before the older copy is cleared.
    detail::archive_locally(repo.root(), repo.changes() / "feat");
    EXPECT_EQ(captured.text(), "");
    EXPECT_EQ(read_file(repo.changes() / ".archived/feat/proposal.md"), "fresh\n");
}

TEST(SyncArchive, WaitsForTheArchiveLockHeldByAnotherProcess) {
    Repo repo;
    repo.spec_file("feat/proposal.md", "p\n");
    stdfs::create_directories(paths::platform_dir(repo.root()));
    // Held through a pointer so that the lock can be let go in the middle of the test, while the
    // archiver is waiting.
    auto holder = std::make_unique<testkit::LockHolder>(detail::archive_lock_path(repo.root()));
    std::thread archiver([&] {
        CapturedConsole captured;
        detail::archive_locally(repo.root(), repo.changes() / "feat");
    });
    // Gives the thread ample time to reach the lock. An archiver that ignored it would have moved
    // the folder by the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(stdfs::exists(repo.changes() / "feat/proposal.md"));
    // The lock must be let go before the join; the other way round, the test would wait for a
    // thread that is itself waiting for the lock.
    holder.reset();
    archiver.join();
    EXPECT_TRUE(stdfs::exists(repo.changes() / ".archived/feat/proposal.md"));
    EXPECT_FALSE(stdfs::exists(repo.changes() / "feat"));
    // Nothing is left among the committed change-spec folders.
    EXPECT_EQ(repo.git.git({"status", "--porcelain", "--untracked-files=all", ".korvid/changes"}),
              "?? .korvid/changes/.archived/feat/proposal.md\n");
}

// Under a hook whose budget is spent the archival does not wait for the lock at all: the
// folder stays for the next sync, although the other holder lets go a moment later.
TEST(SyncArchive, UnderASpentHookBudgetTheLockIsNotWaitedFor) {
    Repo repo;
    repo.spec_file("feat/proposal.md", "p\n");
    stdfs::create_directories(paths::platform_dir(repo.root()));
    auto holder = std::make_unique<testkit::LockHolder>(detail::archive_lock_path(repo.root()));
    // Lets go after 1.5 seconds. An archiver that waited would then get the lock and move the
    // folder, so a folder still in place shows that it gave up at once.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        holder.reset();
    });
    {
        // A budget of zero seconds is spent from the start and applies while this object is in
        // scope.
        const api::NetworkBudget spent(0.0);
        CapturedConsole captured;
        detail::archive_locally(repo.root(), repo.changes() / "feat");
        EXPECT_EQ(captured.text(),
                  "⚠ Could not archive 'feat' locally: another sync holds the archive lock\n");
    }
    // The checks come after the join, so they also cover the time in which the lock was already
    // free.
    release.join();
    EXPECT_EQ(read_file(repo.changes() / "feat/proposal.md"), "p\n");
    EXPECT_FALSE(stdfs::exists(repo.changes() / ".archived/feat"));
}

// A sync that never gets the lock (another one is still copying across file systems) must not
// go on unlocked: it could remove the other's copy as an older one while the source goes.
TEST(SyncArchive, LockNeverFreedLeavesTheFolderForTheNextSync) {
    Repo repo;
    repo.spec_file("feat/proposal.md", "p\n");
    repo.spec_file(".archived/feat/proposal.md", "being copied by another sync\n");
    stdfs::create_directories(paths::platform_dir(repo.root()));
    // Held until the end of the test, so the archiver has to run into its own time limit and
    // return.
    const testkit::LockHolder holder(detail::archive_lock_path(repo.root()));
    CapturedConsole captured;
    detail::archive_locally(repo.root(), repo.changes() / "feat");
    EXPECT_EQ(captured.text(),
              "⚠ Could not archive 'feat' locally: another sync holds the archive lock\n");
    // Both folders must be untouched: the source, and the copy that may still be in the making.
    EXPECT_EQ(read_file(repo.changes() / "feat/proposal.md"), "p\n");
    EXPECT_EQ(read_file(repo.changes() / ".archived/feat/proposal.md"),
              "being copied by another sync\n");
}

// ---- The move across file systems ----------------------------------------------------------

TEST(SyncMoveTree, CopiesAcrossDevicesKeepingLinksModesAndTimes) {
    std::error_code ec;
    if (!stdfs::is_directory("/dev/shm", ec))
        GTEST_SKIP() << "no /dev/shm on this machine";
    TempDir source("korvid-move");
    const stdfs::path shm = fs::make_temp_dir("korvid-move", "/dev/shm");
    // A move within one file system can be a plain rename, which would leave the copying code
    // untested. The device numbers tell whether the two places really differ; if not, the test is
    // skipped.
    struct stat a {};
    struct stat b {};
    ::stat(source.path().c_str(), &a);
    ::stat(shm.c_str(), &b);
    if (a.st_dev == b.st_dev) {
        // shm is a bare path with no owner to remove it, so the folder is deleted by hand here and
        // at the end.
        stdfs::remove_all(shm);
        GTEST_SKIP() << "/dev/shm is on the temp dir's file system";
    }
    const stdfs::path from = source / "feat";
    write_file(from / "deltas/a.md", "a\n");
    write_file(from / "run.sh", "#!/bin/sh\n");
    stdfs::permissions(from / "run.sh", stdfs::perms(0750));
    stdfs::create_symlink("deltas/a.md", from / "link.md");
    // A link to nothing can be copied only as a link. Code that followed links would fail here.
    stdfs::create_symlink("/nowhere/at/all", from / "dangling");
    // Two days back, so that a copy that took the current time instead would be noticed.
    const auto stamp = stdfs::file_time_type::clock::now() - std::chrono::hours(48);
    stdfs::last_write_time(from / "deltas/a.md", stamp);

    detail::move_tree(from, shm / "feat");
    const stdfs::path to = shm / "feat";
    // A copy alone is not a move: the source has to be gone once the target is complete.
    EXPECT_FALSE(stdfs::exists(from));
    EXPECT_EQ(read_file(to / "deltas/a.md"), "a\n");
    EXPECT_EQ(stdfs::status(to / "run.sh").permissions(), stdfs::perms(0750));
    EXPECT_EQ(stdfs::last_write_time(to / "deltas/a.md"), stamp);
    EXPECT_TRUE(stdfs::is_symlink(to / "link.md"));
    // The link's text must stay relative. Rewritten as an absolute path it would point at the old
    // place, which no longer exists.
    EXPECT_EQ(stdfs::read_symlink(to / "link.md"), "deltas/a.md");
    EXPECT_EQ(stdfs::read_symlink(to / "dangling"), "/nowhere/at/all");
    stdfs::remove_all(shm);
}

TEST(SyncMoveTree, IntoAnExistingDirectoryUnlessTheNameIsTaken) {
    TempDir dir("korvid-move");
    write_file(dir / "feat/a.md", "a\n");
    stdfs::create_directories(dir / "into");
    // The target is an existing directory, so the source goes inside it under its own name, as
    // into/feat.
    detail::move_tree(dir / "feat", dir / "into");
    EXPECT_EQ(read_file(dir / "into/feat/a.md"), "a\n");

    write_file(dir / "feat/a.md", "again\n");
    // into/feat is now taken. The call has to throw before it touches the source, which is checked
    // next.
    EXPECT_THROW(detail::move_tree(dir / "feat", dir / "into"), stdfs::filesystem_error);
    EXPECT_EQ(read_file(dir / "feat/a.md"), "again\n");
}

// ---- Spend summary --------------------------------------------------------------------------

TEST(SyncSpendSummary, RenderedLinesThenFooterOrNothingOnFailure) {
    FakeService service;
    // An answer without any fields is still a success: the missing numbers are shown as 0.
    service.route("GET", "/api/agent/projects/7/attestations/stats", answer("{}"));
    {
        CapturedConsole captured;
        detail::print_spend_summary("key-123456789", service.base_url(), 7);
        EXPECT_EQ(captured.text(), "  spend · last 30 days\n"
                                   "  0 sessions · 0 commits\n"
                                   "  korvid spend show --json for the full payload\n"
                                   "\n");
    }
    EXPECT_EQ(service.last_request().query, (testkit::Pairs{{"days", "30"}}));

    // An error status and a body that is not JSON are treated alike. The summary is an extra, so a
    // failure prints nothing, not even the heading.
    for (const CannedResponse& failure :
         {CannedResponse{.status = 500, .body = "{}"}, CannedResponse{.body = "not json"}}) {
        service.route("GET", "/api/agent/projects/7/attestations/stats", failure);
        CapturedConsole captured;
        detail::print_spend_summary("key-123456789", service.base_url(), 7);
        EXPECT_EQ(captured.text(), "");
    }
    CapturedConsole captured;
    // The third kind of failure gives no answer at all, since nothing listens on this port.
    detail::print_spend_summary(
        "key-123456789", "http://127.0.0.1:" + std::to_string(FakeService::closed_port()), 7);
    EXPECT_EQ(captured.text(), "");
}

// ---- Workspace seeding ----------------------------------------------------------------------

TEST(SyncSeed, RefusesTheDataDirectoryAndLinksIntoIt) {
    TempDir home("korvid-home");
    testkit::ScopedEnv env;
    env.set("HOME", home.path().string());
    stdfs::create_directories(home / ".korvid/user");
    TempDir elsewhere("korvid-ws");
    // This path lies outside the data directory by name and inside it once resolved, so the check
    // cannot rest on the spelling of the path.
    stdfs::create_symlink(home / ".korvid/user", elsewhere / "into-data");

    for (const stdfs::path& target :
         {home / ".korvid", home / ".korvid/user", elsewhere / "into-data"}) {
        SCOPED_TRACE(target.string());
        CapturedConsole captured;
        detail::seed_local(target, {"claude-code"});
        // The message names the data directory itself, not the target, so it is the same for all
        // three.
        EXPECT_EQ(captured.text(), "⚠ Refusing to seed inside the korvid data directory (" +
                                       (home / ".korvid").string() + ")\n");
        EXPECT_FALSE(stdfs::exists(target / "CLAUDE.md"));
    }
}

TEST(SyncSeed, UnknownAgentsWarnedThenNoFilesHint) {
    TempDir home("korvid-home");
    testkit::ScopedEnv env;
    env.set("HOME", home.path().string());
    TempDir ws("korvid-ws");
    CapturedConsole captured;
    // The workspace is empty and the one requested agent is unknown, so nothing is left to seed.
    // Both warnings list the valid names, and the second suggests a command to run.
    detail::seed_local(ws.path(), {"emacs"});
    const std::string keys = "claude-code, codex, copilot, cursor, devin, gemini-cli, opencode, "
                             "windsurf";
    EXPECT_EQ(captured.text(), "⚠ Unknown agent 'emacs' (options: " + keys +
                                   ")\n⚠ No agent instruction files found in " +
                                   ws.path().string() +
                                   "\n  seed one explicitly, e.g. korvid sync --agent claude-code "
                                   " (options: " +
                                   keys + ")\n");
    // The hint must not come with side effects: no file or folder is made in the workspace.
    EXPECT_TRUE(stdfs::is_empty(ws.path()));
}

TEST(SyncSeed, RequestedConfiguredAndPresentAgentsSeededOnceInKeyOrder) {
    TempDir home("korvid-home");
    testkit::ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("KORVID_SKIP_PLATFORM_SKILLS", "1");
    TempDir ws("korvid-ws");
    // An instruction file that is already present selects its agent without being asked for.
    write_file(ws / "CLAUDE.md", "# notes\n");
    // codex-cli is accepted as another name for codex. "nobody" is dropped without a line, in
    // contrast to an unknown agent passed in the request.
    write_file(paths::config_yaml(ws.path()), "agents:\n- codex-cli\n- claude-code\n- nobody\n");
    CapturedConsole captured;
    // claude-code is requested, configured and present, codex is requested and configured, and
    // cursor is only requested. Each is seeded once, and the list follows key order rather than
    // the order of the request.
    detail::seed_local(ws.path(), {"claude-code", "cursor", "codex-cli"});
    EXPECT_EQ(captured.text(), "✓ Seeded claude-code, codex, cursor\n"
                               "  0 rules · 0 memories · 0 skills available to your agents here\n");
    EXPECT_TRUE(stdfs::exists(ws / "AGENTS.md"));
    EXPECT_TRUE(stdfs::exists(ws / ".cursor/rules/korvid.mdc"));
    // Seeding an existing file keeps the text that its owner wrote.
    EXPECT_NE(read_file(ws / "CLAUDE.md").find("# notes\n"), std::string::npos);
}

} // namespace
