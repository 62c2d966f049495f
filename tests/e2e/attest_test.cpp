// `korvid attest` end to end: the real binary in real git repositories.

#include "korvid/platform/attest_fields.hpp"
#include "korvid/platform/staged_hash.hpp"
#include "korvid/services/commit_record/pending.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace korvid;
using namespace korvid::testkit;

namespace {

// Relative to the repository root, which is how `repo.write` takes it; reads and existence checks
// join it to `repo.root()` first. The command's own messages name the same path, so a changed
// location has to change in those expected texts too.
const std::string PENDING = ".korvid/.commit-attestation.yaml";

// GoogleTest builds a new fixture for each test, so repository and home start afresh there, but
// everything inside one test shares them. Loops over cases therefore run against whatever the
// earlier cases staged, committed or left pending.
class AttestCommand : public ::testing::Test {
  protected:
    GitRepo repo;
    TempDir home{"korvid-home"};

    // Runs the binary once and hands back its exit code, stdout and stderr without judging them,
    // so one helper serves both successes and refusals. An empty `cwd` stands for the repository
    // root; `args` is taken by value because the subcommand is put in front of it.
    RunOutput attest(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                     const stdfs::path& cwd = {}) const {
        args.insert(args.begin(), "attest");
        return run_korvid({.args = args,
                           .cwd = cwd.empty() ? repo.root() : cwd,
                           .env = env,
                           .home = home.path()});
    }

    // The digest as the help's example command computes it in a shell.
    std::string shell_digest() const {
        // The command is shell text, hence `bash -c`. The help wraps it in `"$(...)"`, which drops
        // trailing newlines by itself; here the loop below has to do that, or the digest would
        // carry a newline into the flag and the comparisons.
        auto out = must_run({"bash", "-c", staged_hash::staged_diff_hash_command()}, repo.root());
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }

    std::string staged_digest() const {
        // Computed from the index at the moment of the call. Stage first and ask afterwards: a
        // digest taken before a further `git add` is the mismatch the command refuses.
        return staged_hash::get_staged_diff_hash(repo.root()).value();
    }

    // The three required flags and nothing else, with the digest taken now, so call it after
    // staging. No `--task-type` is given, so a run with validation on still succeeds but prints
    // the task_type warning ahead of its success lines.
    std::vector<std::string> valid_args(const std::string& summary = "Add the thing") const {
        return {"--staged-diff-hash", staged_digest(), "--model",
                "claude-opus-4-6",    "--summary",     summary};
    }

    bool pending_exists() const { return stdfs::exists(repo.root() / PENDING); }
    std::string pending_text() const { return read_file(repo.root() / PENDING); }
};

bool has(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

} // namespace

// The digest the command accepts is the one commit matching later computes from the commit
// made of that state, and the help's shell command prints it too.
TEST_F(AttestCommand, AcceptedDigestEqualsTheCommitsDigest) {
    struct Case {
        const char* name;
        std::function<void(const GitRepo&)> stage;
    };
    // The order matters, as each case is staged on top of the commit the one before it made:
    // "rename" moves the `dir/b.txt` of "first commit", and "CR LF file" edits the `a.txt` that
    // "plain change" left behind.
    const std::vector<Case> cases{
        {"first commit",
         [](const GitRepo& r) {
             // There is no HEAD yet at this point, so the staged digest and the later commit
             // digest both have to cope with a commit that has no parent.
             r.write("a.txt", "one\ntwo\n");
             r.write("dir/b.txt", "bee\n");
             r.git({"add", "-A"});
         }},
        {"plain change",
         [](const GitRepo& r) {
             r.write("a.txt", "one\nTWO\nthree\n");
             r.git({"add", "-A"});
         }},
        {"rename",
         [](const GitRepo& r) {
             // The moved file gains a line as well, so one commit changes both path and content.
             r.git({"mv", "dir/b.txt", "dir/renamed.txt"});
             r.write("dir/renamed.txt", "bee\nmore\n");
             r.git({"add", "-A"});
         }},
        {"CR LF file",
         [](const GitRepo& r) {
             // One file is CR LF throughout, while `a.txt` becomes mixed: only its first line
             // gains a carriage return. A digest that lost or added carriage returns on one of the
             // two routes would differ here.
             r.write("windows.txt", "line one\r\nline two\r\n");
             r.write("a.txt", "one\r\nTWO\nthree\n");
             r.git({"add", "-A"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.stage(repo);
        // Has to be taken before the commit below, after which nothing is staged and the same
        // command would hash an empty diff.
        const std::string digest = shell_digest();
        EXPECT_EQ(digest, staged_digest());
        auto run = attest({"--staged-diff-hash", digest, "--model", "m", "--summary", c.name});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        repo.git({"commit", "-q", "-m", c.name});
        // Closes the circle: the value printed by the shell, computed by the library and accepted
        // by the command must come out again from the finished commit.
        EXPECT_EQ(staged_hash::commit_diff_hash(repo.root(), "HEAD"), digest);
        stdfs::remove(repo.root() / PENDING);
    }
}

// The option and message table of the writer: every refusal prints one line behind the error
// marker, exits 1 and leaves an existing pending file as it was.
TEST_F(AttestCommand, RefusalsLeaveThePendingFileAlone) {
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    const std::string digest = staged_digest();
    // The same hex digits in capitals. The comparison is exact, so this digest is refused as a
    // mismatch although it denotes the same number.
    std::string upper = digest;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A marker text that no run here would produce. It is written once and compared byte for byte
    // after each case, so a refusal that touched the file shows up at once.
    repo.write(PENDING, "---\nkeep: me\n---\n");

    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        // Each entry is matched as the beginning of its line, while the number of lines must be
        // exact. `✘ Invalid --arch-changes JSON: ` thus leaves the parser's wording open but
        // permits no second line.
        std::vector<std::string> expected; // lines of stdout, in order
    };
    const std::vector<std::string> base{"--staged-diff-hash", digest, "--model", "m",
                                        "--summary",          "s"};
    // Appends to a copy of `base`, so each case starts from a complete, valid set of required
    // flags and fails only for what it adds.
    auto with = [&](std::vector<std::string> extra) {
        auto args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // As deep as the option's parser takes: one level deeper in the file than its reader does.
    const std::string deepest = std::string(1000, '[') + std::string(1000, ']');
    // The object itself is one level and the 999 lists inside it make 1000, the same depth as
    // `deepest`.
    const std::string deep_changes =
        R"({"architecture": )" + std::string(999, '[') + std::string(999, ']') + "}";
    const std::string refused_deep =
        " is nested deeper than the commit's capture reads the pending file; nothing was written";
    // An empty `--model` counts as given, so it passes the missing-flags check and is refused by
    // validation instead. Those cases also set `--task-type`, since the warning about an unset one
    // would add a line to the output.
    const std::vector<Case> cases{
        {{}, {}, {"✘ Missing required flags: --staged-diff-hash, --model, --summary"}},
        {with({"--rules", deepest}), {}, {"✘ --rules" + refused_deep}},
        {with({"--arch-changes", deep_changes}), {}, {"✘ --arch-changes" + refused_deep}},
        {with({"--provenance",
               R"({"type": "spec", "x": )" + std::string(999, '[') + std::string(999, ']') + "}"}),
         {},
         {"✘ --provenance" + refused_deep}},
        {{"--model", "m"}, {}, {"✘ Missing required flags: --staged-diff-hash, --summary"}},
        {{"--staged-diff-hash", upper, "--model", "m", "--summary", "s"},
         {},
         {"✘ Diff hash mismatch — staged changes have changed since hash was computed",
          "  Provided: " + upper.substr(0, 16) + "...",
          "  Current:  " + digest.substr(0, 16) + "...",
          "  Compute it with: " + staged_hash::staged_diff_hash_command()}},
        // The hash check comes before the JSON options.
        {{"--staged-diff-hash", "abc", "--model", "m", "--summary", "s", "--rules", "{"},
         {},
         {"✘ Diff hash mismatch — staged changes have changed since hash was computed",
          "  Provided: abc...", "  Current:  " + digest.substr(0, 16) + "...",
          "  Compute it with: " + staged_hash::staged_diff_hash_command()}},
        {with({"--rules", "{nope"}),
         {},
         {"✘ Invalid --rules JSON: Expecting property name enclosed in double quotes: line 1 "
          "column 2 (char 1)"}},
        {with({"--arch-changes", "[1,"}), {}, {"✘ Invalid --arch-changes JSON: "}},
        {with({"--provenance", "x"}), {}, {"✘ Invalid --provenance JSON: "}},
        {with({"--provenance", "[]"}), {}, {"✘ --provenance must be a JSON object, got: list"}},
        {with({"--provenance", "null"}),
         {},
         {"✘ --provenance must be a JSON object, got: NoneType"}},
        {with({"--provenance", "1.5"}), {}, {"✘ --provenance must be a JSON object, got: float"}},
        {with({"--provenance", "{}"}),
         {},
         {"✘ provenance.type must be one of spec, ticket, bug-fix, ad-hoc, got: None"}},
        {with({"--provenance", R"({"type": "feature"})"}),
         {},
         {"✘ provenance.type must be one of spec, ticket, bug-fix, ad-hoc, got: 'feature'"}},
        {with({"--arch-changes", R"(["architecture"])"}),
         {},
         {"✘ --arch-changes must be a JSON object, got: list"}},
        // Validation: on unless the variable is exactly "1".
        {{"--staged-diff-hash", digest, "--model", "", "--summary", "s", "--task-type", "docs"},
         {{"KORVID_NO_VERIFY", "true"}},
         {"✘ agent_model is required (e.g. claude-opus-4-6)"}},
        {{"--staged-diff-hash", digest, "--model", "", "--summary", "s", "--task-type", "docs"},
         {{"KORVID_NO_VERIFY", ""}},
         {"✘ agent_model is required (e.g. claude-opus-4-6)"}},
        // Neither switch skips the JSON checks.
        {with({"--no-verify", "--provenance", "[]"}),
         {{"KORVID_NO_VERIFY", "1"}},
         {"✘ --provenance must be a JSON object, got: list"}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        auto run = attest(c.args, c.env);
        EXPECT_EQ(run.exit_code, 1);
        // Refusals go to stdout with exit code 1. Only usage errors, checked in a later test, use
        // stderr and exit code 2.
        EXPECT_EQ(run.err, "");
        const auto lines = lines_of(run.out);
        // An assertion that ends the test, because the loop below uses the index of an output line
        // on `c.expected` and would run past its end if more lines were printed.
        ASSERT_EQ(lines.size(), c.expected.size()) << run.out;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(c.expected[i], 0), 0u) << lines[i];
        EXPECT_EQ(pending_text(), "---\nkeep: me\n---\n");
    }
}

// One level less than the option's parser takes is what the capture's reader takes: written,
// and read back whole.
TEST_F(AttestCommand, TheDeepestRulesTheCaptureReadsAreWritten) {
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    // 999 lists, one inside the other: one fewer than the 1000 that the refusal cases use, which
    // places the limit exactly between the two tests.
    const std::string rules = std::string(999, '[') + std::string(999, ']');
    auto args = valid_args();
    // `--no-verify` turns validation off, so nesting depth alone decides whether this value is
    // written.
    args.insert(args.end(), {"--rules", rules, "--no-verify"});
    auto run = attest(args);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Reads the file through the parser that commit capture uses, since a file that was written
    // but could not be read back would lose the record.
    const auto read = commit_record::detail::parse_attestation_yaml(pending_text());
    ASSERT_TRUE(read.contains("rules")) << run.out;
    EXPECT_EQ(read["rules"], json::parse(rules).value());
}

// Covers what is settled before any attestation work: wrong options end with exit code 2 and a
// message on stderr only, whereas `--example` and `--help` print to stdout and exit 0.
TEST_F(AttestCommand, UsageErrorsAndTheExample) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string in_err;
    };
    // The first case also lacks two required flags, yet the bad `--task-type` is what gets
    // reported: option parsing comes before the command's own checks. The accepted spelling is
    // `bug-fix`.
    const std::vector<Case> cases{
        {{"--task-type", "bugfix", "--model", "m"}, 2, "--task-type"},
        {{"--no-such-option"}, 2, "No such option: --no-such-option"},
        {{"--model"}, 2, "--model"},
    };
    for (const auto& c : cases) {
        auto run = attest(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        EXPECT_TRUE(has(run.err, c.in_err)) << run.err;
        EXPECT_EQ(run.out, "");
    }

    // --example ignores every other option and checks nothing.
    auto example = attest({"--example", "--model", "m", "--provenance", "[]"});
    // Succeeds although required flags are missing and a provenance of `[]` would be refused in a
    // normal run.
    EXPECT_EQ(example.exit_code, 0);
    EXPECT_TRUE(has(example.out, staged_hash::staged_diff_hash_command())) << example.out;
    EXPECT_FALSE(pending_exists());

    auto help = attest({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(has(help.out, "Create .korvid/.commit-attestation.yaml from structured flags."));
    // The digest command appears inside `"$(`, so it must stay valid when pasted between double
    // quotes in a shell.
    EXPECT_TRUE(has(help.out, "--staged-diff-hash \"$(" + staged_hash::staged_diff_hash_command()));
    EXPECT_TRUE(has(help.out, "automatically by korvid post-commit. Don't pass them here."));
    EXPECT_FALSE(has(help.out, "git diff --staged |"));
}

// The file as other programs read it: python's yaml sees every text as text (a generated
// timestamp included), the keys in the fixed order, whatever the texts look like.
TEST_F(AttestCommand, WrittenFileReadsBackInPythonYaml) {
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    // Written without quotes, most of these would load as something other than the text: `yes` as
    // a boolean, `123` as a number, `null` and the empty string as null, `2025-01-31` as a date,
    // `- item` as a list, and `a: b # c` as a mapping with a comment.
    const std::vector<std::string> summaries{"yes",    "123",      "1e3",     "null", "2025-01-31",
                                             "- item", "a: b # c", "héllo ✓", "",     "'quoted'"};
    // The slice `text[4:-4]` cuts the four characters of `---` plus newline from each end. Keys
    // are returned as a list because comparing lists checks their order, and type names are
    // reported beside the values so that a text read as another type is noticed.
    const std::string reader = R"PY(
import json, sys, yaml
text = open(sys.argv[1], encoding="utf-8").read()
assert text.startswith("---\n") and text.endswith("\n---\n"), text
doc = yaml.safe_load(text[4:-4])
print(json.dumps({"keys": list(doc), "types": {k: type(v).__name__ for k, v in doc.items()},
                  "doc": doc}))
)PY";
    for (const auto& summary : summaries) {
        SCOPED_TRACE(summary);
        auto args = valid_args(summary);
        // The other options carry the same kind of trap: `0x1F` reads as a hexadecimal integer,
        // and `on` and `no` as booleans, when left unquoted. `--no-verify` lets the empty summary
        // through and keeps warnings out of the exact stdout comparison below.
        args.insert(
            args.end(),
            {"--agent", "claude-code", "--agent-id", "0x1F", "--provider", "on", "--provenance",
             R"({"type": "spec", "ref": "no", "extra": [1]})", "--task-type", "bug-fix", "--rules",
             R"({"checked": true, "applicable": ["r1"]})", "--arch-changes",
             R"({"tech_stack": {"add": ["x"]}, "bogus": 1, "architecture": {"elements": []}})",
             "--no-verify"});
        auto run = attest(args);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "✓ Created .korvid/.commit-attestation.yaml\n"
                           "⋮   Run 'git commit' — the pre-commit hook will verify the hash.\n");
        auto py =
            json::parse(must_run({"python3", "-c", reader, (repo.root() / PENDING).string()}));
        ASSERT_TRUE(py);
        EXPECT_EQ((*py)["keys"],
                  json::Json::parse(R"(["staged_diff_hash", "timestamp", "agent_model", "agent",
                      "agent_provider", "agent_id", "provenance", "task_type", "rules", "changes",
                      "summary"])"));
        EXPECT_EQ((*py)["types"]["timestamp"], "str");
        EXPECT_EQ((*py)["doc"]["summary"], summary);
        EXPECT_EQ((*py)["doc"]["agent_id"], "0x1F");
        EXPECT_EQ((*py)["doc"]["agent_provider"], "on");
        EXPECT_EQ((*py)["doc"]["provenance"],
                  json::Json::parse(R"({"type": "spec", "ref": "no", "extra": [1]})"));
        // Primitives in their fixed order, other names dropped.
        EXPECT_EQ(json::dump_compact((*py)["doc"]["changes"]),
                  R"({"architecture":{"elements":[]},"tech_stack":{"add":["x"]}})");
        // No `--timestamp` was passed, so this one is generated. A form such as
        // `2025-01-31T09:05:07Z` has 10 characters of date, the `T`, 8 of time and the `Z`, which
        // makes 20.
        const std::string ts = (*py)["doc"]["timestamp"];
        EXPECT_EQ(ts.size(), 20u);
        EXPECT_EQ(ts.back(), 'Z');
    }
}

// Runs the command three times over the same staged state, each run overwriting the file of the
// one before, to show which inputs leave a key out and that nothing of an earlier record survives.
TEST_F(AttestCommand, OptionalKeysAndWholeFileReplacement) {
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    auto first = valid_args("first");
    first.insert(first.end(), {"--agent", "codex-cli", "--task-type", "docs", "--timestamp",
                               "2025-01-31T09:05:07Z", "--rules", "[1]"});
    ASSERT_EQ(attest(first).exit_code, 0);
    EXPECT_TRUE(has(pending_text(), "agent: codex-cli\n"));

    // Empty options write no key; falsy JSON writes no key; the second run replaces the file.
    auto second = valid_args("second");
    second.insert(second.end(), {"--agent", "", "--provider", "", "--agent-id", "", "--rules",
                                 "false", "--arch-changes", "{}", "--timestamp", ""});
    auto run = attest(second);
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // The file wraps its YAML in `---` lines, which are taken off before the body is loaded.
    auto doc = yaml::load(attest_fields::strip_yaml_delimiters(pending_text()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items())
        keys.push_back(key);
    // `agent`, `task_type` and `rules` from the first run are gone, so the file was replaced and
    // not merged. `timestamp` is present although an empty one was passed: an empty option means a
    // generated time, not a missing key.
    EXPECT_EQ(keys, (std::vector<std::string>{"staged_diff_hash", "timestamp", "agent_model",
                                              "summary"}));
    EXPECT_EQ(doc["summary"], "second");

    // A primitive-free object still writes an empty `changes`; a timestamp is kept verbatim.
    auto third = valid_args("third");
    // Differs from the `{}` of the second run: that object is empty as given and writes no key,
    // while this one holds something and only becomes empty once its unknown name is dropped.
    third.insert(third.end(),
                 {"--arch-changes", R"({"other": 1})", "--timestamp", "2025-01-31T09:05:07Z"});
    ASSERT_EQ(attest(third).exit_code, 0);
    doc = yaml::load(attest_fields::strip_yaml_delimiters(pending_text()));
    EXPECT_EQ(doc["changes"], json::Json::object());
    EXPECT_EQ(doc["timestamp"], "2025-01-31T09:05:07Z");
    EXPECT_TRUE(has(pending_text(), "changes: {}\n"));
}

// Separates the outcomes of validation: warnings are printed and the file is still written, and
// with validation switched off even values it would refuse are written.
TEST_F(AttestCommand, WarningsAloneDoNotStopTheWrite) {
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    // A summary of only white space is content for the required-flags check; validation warns.
    auto run = attest(valid_args("   "));
    EXPECT_EQ(run.exit_code, 0) << run.out;
    const auto lines = lines_of(run.out);
    // Two warnings, the success line and the hint to run `git commit`; the hint's text is not
    // compared here.
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0], "⚠ summary is empty: say in one line what the commit changes");
    EXPECT_EQ(lines[1].rfind("⚠ task_type is not set", 0), 0u);
    EXPECT_EQ(lines[2], "✓ Created .korvid/.commit-attestation.yaml");
    EXPECT_TRUE(pending_exists());

    // Skipped validation writes what validation would refuse.
    auto skipped = attest({"--staged-diff-hash", staged_digest(), "--model", "", "--summary", ""},
                          {{"KORVID_NO_VERIFY", "1"}});
    EXPECT_EQ(skipped.exit_code, 0) << skipped.out;
    auto doc = yaml::load(attest_fields::strip_yaml_delimiters(pending_text()));
    EXPECT_EQ(doc["agent_model"], "");
    EXPECT_EQ(doc["summary"], "");
}

// The command must find the repository root from its working directory. Using that directory as it
// stands would leave a second `.korvid` in the subfolder, where nothing at the root would look for
// it.
TEST_F(AttestCommand, WritesAtTheRootFromASubdirectory) {
    repo.write("sub/deeper/a.txt", "a\n");
    repo.git({"add", "-A"});
    auto run = attest(valid_args(), {}, repo.root() / "sub" / "deeper");
    ASSERT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(pending_exists());
    EXPECT_FALSE(stdfs::exists(repo.root() / "sub" / "deeper" / ".korvid"));
}

// A `.korvid` that is a link leading out of the repository (as a commit can bring one) is
// refused, and nothing is written where it points.
TEST_F(AttestCommand, RefusesADataDirectoryOutsideTheRepository) {
    TempDir elsewhere("korvid-elsewhere");
    stdfs::create_directory_symlink(elsewhere.path(), repo.root() / ".korvid");
    // Stages the link itself, which gives the command a non-empty staged diff and puts the link in
    // the index as a commit would carry it.
    repo.git({"add", "-A"});
    auto run = attest(valid_args());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(has(run.out, ".korvid/.commit-attestation.yaml leads outside the workspace (" +
                                 (elsewhere.path() / ".commit-attestation.yaml").string() +
                                 "); korvid writes nothing there"))
        << run.out;
    EXPECT_FALSE(stdfs::exists(elsewhere.path() / ".commit-attestation.yaml"));
    // Checks the whole folder and not just the pending file, so a helper or temporary file left
    // there would fail the test too.
    EXPECT_TRUE(stdfs::is_empty(elsewhere.path()));

    // One that stays inside the repository is refused too: `.gitignore` does not keep the
    // folder it leads to out of the next `git add -A`.
    stdfs::remove(repo.root() / ".korvid");
    stdfs::create_directories(repo.root() / "data");
    // The relative target is resolved from the link's own folder, so it means `data` at the
    // repository root; the refusal prints it as written, `(to data)`.
    stdfs::create_directory_symlink("data", repo.root() / ".korvid");
    repo.git({"add", "-A"});
    // `valid_args()` is called again because the `git add` above changed the index and with it the
    // digest.
    run = attest(valid_args());
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_TRUE(has(run.out, ".korvid is a link (to data); korvid writes no pending attestation "
                             "through it"))
        << run.out;
    EXPECT_TRUE(stdfs::is_empty(repo.root() / "data"));
}

// A capture reading the pending file while `korvid attest` rewrites it sees the old record or
// the new one, never a part of either.
TEST_F(AttestCommand, AReaderNeverSeesAPartialRecord) {
    repo.write("a.txt", "a\n");
    repo.git({"add", "a.txt"});
    // Taken once and used for all runs: nothing is staged during the test, and the reader thread
    // compares against it as well.
    const std::string digest = staged_digest();
    // A long summary makes a partial write likely to be seen if the file were rewritten in place.
    const std::string long_a = repeat("alpha ", 4000);
    const std::string long_b = repeat("beta ", 5000);
    // The first record has to exist before the reader starts, because the reader counts a missing
    // file as a failure.
    ASSERT_EQ(attest({"--staged-diff-hash", digest, "--model", "m", "--summary", long_a}).exit_code,
              0);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // A plain vector without a lock: only the reader thread touches it until `join()`, and the
    // main thread looks at it only afterwards.
    std::vector<std::string> bad;
    std::thread reader([&] {
        while (!done.load()) {
            std::string text;
            // A read that throws is recorded as a failure too. Replacing the file must leave no
            // moment at which the path is absent, as deleting it and writing it anew would.
            try {
                text = read_file(repo.root() / PENDING);
            } catch (const std::exception&) {
                bad.push_back("<missing>");
                continue;
            }
            // The reader commit capture files the pending attestation with.
            const auto doc = commit_record::detail::parse_attestation_yaml(text);
            // The digest and one complete summary must both match. The object test comes first so
            // that `value` is only asked of an object, and a cut-off summary equals neither text.
            const bool whole =
                doc.is_object() && doc.value("staged_diff_hash", "") == digest &&
                (doc.value("summary", "") == long_a || doc.value("summary", "") == long_b);
            if (!whole)
                bad.push_back(text.substr(0, 80));
            ++reads;
        }
    });
    // Round 0 writes `long_b` over the initial `long_a` and the rounds then alternate, so each run
    // really changes the content. Use only `EXPECT_` checks in this loop: an `ASSERT_` would
    // return while the thread is still joinable, and its destructor would end the whole program.
    for (int i = 0; i < 40; ++i) {
        auto run = attest(
            {"--staged-diff-hash", digest, "--model", "m", "--summary", i % 2 ? long_a : long_b});
        EXPECT_EQ(run.exit_code, 0);
    }
    // Must come before `join()`, or the reader would loop forever.
    done = true;
    reader.join();
    // Without at least one completed read the empty `bad` list would prove nothing.
    EXPECT_GT(reads.load(), 0);
    // The streamed part is evaluated only when the check fails, so `bad.front()` is not called on
    // an empty vector.
    EXPECT_TRUE(bad.empty()) << bad.size() << " partial reads, first: " << bad.front();
}
