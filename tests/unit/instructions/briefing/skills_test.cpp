/*
 * Checks how skill records become files: slug validation, front matter parsing, the header of each
 * output format, and the writing and pruning of managed directories. A record is first reduced to
 * a slug that can serve as a path part, then built into text, then written as korvid-<slug>, with
 * files that already hold the right bytes left alone. The directory tests lean on the file system
 * and are mostly about links, odd file types and entries the user owns. Pruning depends on a lock
 * file in the workspace root, so those tests install one first.
 */
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace korvid::briefing {
namespace {

using namespace testing;

// ---- Slugs and front matter ---------------------------------------------------------------

std::string unsafe_message(const Json& slug) {
    // Turns the outcome into text so that a table can compare it: the error message on refusal, a
    // fixed marker if the slug was accepted.
    try {
        (void)validate_slug(slug);
    } catch (const UnsafeSlugError& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(BriefingSlugs, ValidationTable) {
    // 64 characters is the longest slug allowed; the first bad value below is this one with one
    // more.
    const std::string max(64, 'a');
    for (const std::string& ok : {std::string("a"), std::string("0-x"), max})
        EXPECT_EQ(validate_slug(ok), ok);
    // The explicit length of the last value matters: built from the literal alone it would stop at
    // the zero byte and be the valid slug "a". The value with a line end guards against a pattern
    // that lets a final newline pass.
    for (const std::string& bad :
         {max + "a", std::string(""), std::string("-a"), std::string("aB"), std::string("a_b"),
          std::string("a.b"), std::string("../etc"), std::string("abc\n"), std::string("a b"),
          std::string("a\0b", 3)}) {
        EXPECT_EQ(unsafe_message(bad).find("(accepted)"), std::string::npos) << bad;
    }
    EXPECT_EQ(unsafe_message("../x"), "skill slug '../x' fails safe-slug pattern; rejected to "
                                      "prevent path traversal in sync write paths");
    // The slug is shown in single quotes unless it contains one itself, in which case double
    // quotes are used.
    EXPECT_EQ(unsafe_message("it's"), "skill slug \"it's\" fails safe-slug pattern; rejected to "
                                      "prevent path traversal in sync write paths");
    // A value that is not a string has its own message and must not fail with a JSON type error
    // instead.
    EXPECT_EQ(unsafe_message(42), "skill slug is not a string: 42");
    try {
        (void)validate_slug("A", "custom doc");
        FAIL();
    } catch (const UnsafeSlugError& error) {
        EXPECT_TRUE(text::starts_with(error.what(), "custom doc slug 'A'"));
        EXPECT_STREQ(error.class_name(), "UnsafeSlugError");
    }
}

TEST(BriefingSlugs, Extraction) {
    EXPECT_EQ(extract_slug({{"contextType", "skill:api-design"}}), "api-design");
    // The part after "skill:" is taken as it stands: capitals are refused and not lowered, and an
    // empty rest is refused as well.
    EXPECT_THROW((void)extract_slug({{"contextType", "skill:API"}}), UnsafeSlugError);
    EXPECT_THROW((void)extract_slug({{"contextType", "skill:"}}), UnsafeSlugError);
    // A name, unlike a context type, is normalised first: lower case, with a hyphen for the space.
    // The same happens to a slug field, which goes before the name, so "Top" gives "top".
    EXPECT_EQ(extract_slug({{"metadata", {{"name", "Code Review"}}}}), "code-review");
    EXPECT_EQ(extract_slug({{"slug", "Top"}, {"metadata", {{"name", "Other"}}}}), "top");
    // Other context types are passed over, and when no source of a slug is left the result is the
    // word "unknown" and not an error.
    EXPECT_EQ(extract_slug({{"contextType", "memory:x"}}), "unknown");
    EXPECT_EQ(extract_slug(Json::object()), "unknown");
    EXPECT_THROW((void)extract_slug({{"slug", 7}}), UnsafeSlugError);
}

TEST(BriefingFrontMatter, SplitTable) {
    struct Case {
        std::string content;
        Json metadata;
        std::string body;
    };
    // Two kinds of odd header differ. One that is never closed or does not parse leaves the
    // content whole, unstripped. One that parses but is empty or a list is removed, with no
    // metadata. A body after a removed header is trimmed, and "---" closes the header only on a
    // line of its own, so "a --- b" is an ordinary value; later such lines belong to the body.
    const std::vector<Case> cases = {
        {"plain text\n", Json::object(), "plain text\n"},
        {"---\nname: a\nno close", Json::object(), "---\nname: a\nno close"},
        {"---\n---\n  body  \n", Json::object(), "body"},
        {"---\nname: [unclosed\n---\nbody", Json::object(), "---\nname: [unclosed\n---\nbody"},
        {"---\n- a\n- b\n---\nbody\n", Json::object(), "body"},
        {"---\nname: x\ndescription: a --- b\n---\n\nbody\n",
         {{"name", "x"}, {"description", "a --- b"}},
         "body"},
        {"---\nname: x\n---\nbody\n---\nmore\n", {{"name", "x"}}, "body\n---\nmore"},
    };
    for (const auto& c : cases) {
        const FrontMatter parsed = parse_frontmatter(c.content);
        EXPECT_EQ(parsed.metadata, c.metadata) << c.content;
        EXPECT_EQ(parsed.body, c.body) << c.content;
    }
}

// ---- Building skill files -------------------------------------------------------------------

TEST(BriefingSkillFile, SkillMdProvenanceForm) {
    // The record's source ends up as the scope line, while the source line always reads korvid.
    Json record = skill("review", "Review", {{"name", "Review"}});
    record["source"] = "project";
    const std::string hash = skill_content_hash("Review");
    EXPECT_EQ(hash.size(), 12u);
    EXPECT_EQ(build_skill_file(record),
              "---\nname: Review\ndescription: \"\"\nsource: korvid\nscope: project\n"
              "content_hash: " +
                  hash + "\n---\n\nReview\n");
    record.erase("source");
    // With source gone the builder looks at scope; an empty one drops the line altogether instead
    // of writing an empty value.
    record["scope"] = "";
    EXPECT_EQ(build_skill_file(record), "---\nname: Review\ndescription: \"\"\nsource: korvid\n"
                                        "content_hash: " +
                                            hash + "\n---\n\nReview\n");
    // The hash is over the raw content, white space included.
    EXPECT_NE(skill_content_hash("Review\n"), hash);
}

TEST(BriefingSkillFile, SkillMdKeepsTheSkillsOwnHeader) {
    // Content with a header of its own keeps its keys and their order. The record's source
    // overwrites the scope in place, team becoming system, and the hash is added at the end. No
    // source line is added.
    const std::string content = "---\nname: own\nscope: team\ndescription: d\n---\nBody\n";
    Json record = skill("own", content);
    record["source"] = "system";
    EXPECT_EQ(build_skill_file(record), "---\nname: own\nscope: system\ndescription: d\n"
                                        "content_hash: " +
                                            skill_content_hash(content) + "\n---\n\nBody\n");
    // With no source in the record, the skill's own scope stays.
    record.erase("source");
    EXPECT_EQ(build_skill_file(record), "---\nname: own\nscope: team\ndescription: d\n"
                                        "content_hash: " +
                                            skill_content_hash(content) + "\n---\n\nBody\n");
    // Such content never reads the slug, so an unsafe one does not fail the build.
    EXPECT_NO_THROW((void)build_skill_file(skill("BAD", content)));
    // Content without a header needs one built from the record, and that path does validate the
    // slug.
    EXPECT_THROW((void)build_skill_file(skill("BAD", "x")), UnsafeSlugError);
}

TEST(BriefingSkillFile, RuleFlavours) {
    // The metadata is empty here, so the name Lint can come only from the header inside the
    // content. That header is then dropped and replaced by the one for the format.
    const Json record = skill("lint", "---\nname: Lint\n---\nRun it.", Json::object());
    // The summary is name, full stop, space and description; an empty description therefore leaves
    // the space before the closing quote.
    EXPECT_EQ(build_skill_file(record, "cursor_mdc"),
              "---\ndescription: \"korvid skill \u2014 Lint. \"\nalwaysApply: false\n---\n\n"
              "Run it.\n");
    // Neither the record nor the content gives a name, so the slug stands in for it.
    EXPECT_EQ(build_skill_file(skill("lint", "Body", {{"description", "Checks"}}), "windsurf"),
              "---\ntrigger: model_decision\ndescription: \"korvid skill \u2014 lint. Checks\"\n"
              "---\n\nBody\n");
    // A format name that is not known gets a plain header with name and description, without
    // source, scope or hash.
    EXPECT_EQ(build_skill_file(skill("lint", "Body", {{"name", "L"}}), "other"),
              "---\nname: L\ndescription: \"\"\n---\n\nBody\n");
}

// Names and descriptions from the hosted service must not add keys or break the header.
TEST(BriefingSkillFile, HostileHeadersReadBackTheSameValues) {
    // Pairs of name and description that would break or change a header if written as they are:
    // line breaks that could start a new key, characters with a meaning in YAML, words that would
    // be read as a boolean, number or null, control and separator characters, outer spaces, and
    // lines long enough to tempt a writer into folding them.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"Plain Name", "A plain description"},
        {"name: x\nallowed-tools: Bash(*)", "line one\nallowed-tools: Bash(*)"},
        {"- leading dash", "holds \"double\" quotes and a \\ backslash"},
        {"key: value", "colon: space"},
        {"#hash", "tab\there and \x01 control"},
        {"'single'", "ends with a backslash \\"},
        {"\"quoted\"", "\xe2\x80\xa8line separator and \xc2\x85 next line"},
        {"yes", "unicode \xc3\xa9 \xf0\x9f\x98\x80 \xef\xbb\xbf bom"},
        {"123", "---"},
        {"[flow]", "{flow: map}"},
        {"& anchor", "* alias"},
        {"trailing space ", " leading space"},
        {std::string(120, 'n') + " long " + std::string(40, 'm'), std::string(200, 'd')},
        {"null", "~"},
        {"multi\n\nline", "---\nnot: a header\n---"},
    };
    std::vector<std::string> texts;
    for (const auto& [name, description] : values) {
        Json record = skill("x", "body", {{"name", name}, {"description", description}});
        record["source"] = name; // the scope is outside text too
        // Four texts for each pair, in this fixed order; the checks below find them at 4 * i to 4
        // * i + 3.
        texts.push_back(build_skill_file(record));
        texts.push_back(build_skill_file(record, "cursor_mdc"));
        texts.push_back(build_skill_file(record, "windsurf"));
        texts.push_back(build_skill_file(record, "plain"));
    }
    // The headers are read by a separate YAML implementation, so that an error shared by this
    // program's own writer and parser cannot hide itself.
    const auto headers = python_headers(texts);
    if (!headers)
        GTEST_SKIP() << "python3 with its yaml module is not installed";
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto& [name, description] = values[i];
        const std::string summary = "korvid skill \u2014 " + name + ". " + description;
        const Json& md = (*headers)[4 * i];
        // A header that did not parse to a mapping is reported with its text, and the test stops
        // here.
        ASSERT_TRUE(md.is_object()) << texts[4 * i];
        // The whole object is compared, so an extra key such as allowed-tools fails as surely as a
        // wrong value.
        EXPECT_EQ(md, Json({{"name", name},
                            {"description", description},
                            {"source", "korvid"},
                            {"scope", name},
                            {"content_hash", skill_content_hash("body")}}))
            << texts[4 * i];
        EXPECT_EQ((*headers)[4 * i + 1], Json({{"description", summary}, {"alwaysApply", false}}))
            << texts[4 * i + 1];
        EXPECT_EQ((*headers)[4 * i + 2],
                  Json({{"trigger", "model_decision"}, {"description", summary}}))
            << texts[4 * i + 2];
        EXPECT_EQ((*headers)[4 * i + 3], Json({{"name", name}, {"description", description}}))
            << texts[4 * i + 3];
    }
}

TEST(BriefingSkillFile, ValuesThatNeedNothingKeepTheExactLines) {
    // Escaping must stay out of the way of ordinary values: the name is written bare, the
    // description in double quotes.
    const std::string text =
        build_skill_file(skill("x", "b", {{"name", "Code Review"}, {"description", "Use it"}}));
    EXPECT_NE(text.find("\nname: Code Review\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ndescription: \"Use it\"\n"), std::string::npos) << text;
    // Quote, backslash and line end are each escaped, so the value stays on one line whatever it
    // holds.
    EXPECT_EQ(detail::yaml_double_quoted_line("d", "a\"b\\c\n"), "d: \"a\\\"b\\\\c\\n\"");
}

// ---- Writing a skills directory -----------------------------------------------------------------

class SkillDir : public ::testing::Test {
  protected:
    TempDir root_{"korvid-skills"};
    // The writer receives only this path, yet the lock in root_ decides whether it prunes, so the
    // depth below the root has to match a real workspace.
    stdfs::path dir_ = root_.path() / ".claude" / "skills";
    void SetUp() override { stdfs::create_directories(dir_); }
    // Makes the platform package look installed, with a lock key and a real directory for each
    // slug. The lock is written anew, so a second call would replace the earlier keys. Pruning
    // tests need this, because the writer removes nothing without an install.
    void install_npx(const std::vector<std::string>& slugs) {
        Json lock = {{"version", 1}, {"skills", Json::object()}};
        for (const auto& slug : slugs) {
            lock["skills"]["korvid-" + slug] = {{"source", "korvid/engineering"}};
            write_file(root_ / ".agents" / "skills" / ("korvid-" + slug) / "SKILL.md",
                       "---\nname: " + slug + "\n---\nPlatform " + slug + "\n");
        }
        write_file(root_ / "skills-lock.json", lock.dump());
    }
};

TEST(SkillBuildCache, SharesOnlyWhatIsTheSame) {
    // The cache looks at these arrays through a span, without a copy, so they must outlive it and
    // stay unchanged.
    const Json pinned = Json::array({skill("a", "A"), skill("b", "B")});
    // Same size and records as the pinned list, one of them changed; and records that differ
    // only in the type of a number, which are written differently.
    const Json other = Json::array({skill("a", "A"), skill("b", "changed")});
    // JSON compares 1 and 1.0 as equal, so a lookup by equality alone would hand one record the
    // text built for the other.
    const Json whole = Json::array({skill("n", "x", {{"name", 1}})});
    const Json real = Json::array({skill("n", "x", {{"name", 1.0}})});
    // Equal as numbers, yet written differently: the bits of a float tell them apart.
    const Json zero = Json::array({skill("z", "x", {{"name", 0.0}})});
    const Json negative_zero = Json::array({skill("z", "x", {{"name", -0.0}})});
    // None of the calls below takes the cache as an argument; it only has to be alive while they
    // run, which is why it is a named local and not a temporary.
    const detail::SkillBuildCache cache(
        std::span<const Json>(pinned.get_ref<const Json::array_t&>()));
    const auto first = detail::prepare_skills(pinned, "skill_md");
    const auto again = detail::prepare_skills(pinned, "skill_md");
    ASSERT_EQ(again.size(), 2u);
    // Compares pointers, not texts: the second call must return the same built object, not an
    // equal one.
    EXPECT_EQ(again[1].get(), first[1].get());
    const auto copy = detail::prepare_skills(other, "skill_md");
    EXPECT_EQ(copy[0].get(), first[0].get()); // the identical record is built once
    EXPECT_EQ(copy[1]->text, build_skill_file(other[1]));
    // The format is part of what makes a build the same, so another format of the same record gets
    // its own text.
    EXPECT_EQ(detail::prepare_skills(pinned, "cursor_mdc")[0]->text,
              build_skill_file(pinned[0], "cursor_mdc"));
    (void)detail::prepare_skills(whole, "skill_md");
    EXPECT_EQ(detail::prepare_skills(real, "skill_md")[0]->text, build_skill_file(real[0]));
    // Shows that the two records really build to different texts; if they did not, the check
    // before it would prove nothing.
    EXPECT_NE(build_skill_file(real[0]), build_skill_file(whole[0]));
    (void)detail::prepare_skills(zero, "skill_md");
    EXPECT_EQ(detail::prepare_skills(negative_zero, "skill_md")[0]->text,
              build_skill_file(negative_zero[0]));
    EXPECT_NE(build_skill_file(negative_zero[0]), build_skill_file(zero[0]));
}

TEST_F(SkillDir, WritesManagedEntriesAndLeavesUnchangedFilesAlone) {
    const Json skills = Json::array({skill("a", "A body"), skill("b", "B body")});
    write_skill_files_to_dir(dir_, skills);
    const stdfs::path a = dir_ / "korvid-a" / "SKILL.md";
    ASSERT_TRUE(stdfs::is_regular_file(a));
    EXPECT_EQ(read_file(a), build_skill_file(skills[0]));
    const auto before = mtime(a);
    const std::string bytes = read_file(a);
    // Moves the time back an hour, because a rewrite right after the first could fall within the
    // clock's resolution and go unseen.
    stdfs::last_write_time(a, before - std::chrono::hours(1));
    // Read back rather than computed, as the file system may store the time more coarsely than it
    // was set.
    const auto aged = mtime(a);
    write_skill_files_to_dir(dir_, skills);
    EXPECT_EQ(mtime(a), aged);
    EXPECT_EQ(read_file(a), bytes);
}

TEST_F(SkillDir, UnsafeAndOversizedSkillsAreSkipped) {
    std::vector<std::string> warnings;
    log::set_sink([&](log::Level level, std::string_view, std::string_view message) {
        if (level == log::Level::Warning)
            warnings.emplace_back(message);
    });
    // A body that makes the built text exactly the limit, and one a character longer.
    const std::string frame = build_skill_file(skill("fit", ""));
    const std::size_t room = MAX_SKILL_SIZE - text::length(frame);
    const std::string fits(room, 'x');
    const Json skills = Json::array({skill("../evil", "x"), skill("fit", fits),
                                     skill("over", fits + "y"), skill("ok", "fine")});
    // An earlier version on disk shows that an oversized skill is skipped outright: the old file
    // is neither replaced nor cut short.
    write_file(dir_ / "korvid-over" / "SKILL.md", "old text\n");
    write_skill_files_to_dir(dir_, skills);
    log::set_sink(nullptr);
    // The limit applies to the built text, header included, and is met exactly.
    EXPECT_EQ(text::length(read_file(dir_ / "korvid-fit" / "SKILL.md")), MAX_SKILL_SIZE);
    EXPECT_EQ(read_file(dir_ / "korvid-over" / "SKILL.md"), "old text\n");
    EXPECT_TRUE(stdfs::exists(dir_ / "korvid-ok" / "SKILL.md"));
    EXPECT_FALSE(stdfs::exists(root_.path() / ".claude" / "evil"));
    // Only the unsafe slug warns; the oversized skill is passed over without a message at this
    // level.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(text::starts_with(warnings[0],
                                  "Skipping skill with unsafe slug during sync write: skill slug"));
}

TEST_F(SkillDir, PrunesOnlyWhileThePlatformPackageIsInstalled) {
    // Four entries with different fates: a managed one no skill claims, one without the prefix,
    // and a link with the prefix. The link must outlast every prune, since it may belong to
    // another tool.
    stdfs::create_directories(dir_ / "korvid-stale");
    stdfs::create_directories(dir_ / "user-skill");
    stdfs::create_directories(root_.path() / "elsewhere");
    stdfs::create_directory_symlink(root_.path() / "elsewhere", dir_ / "korvid-linked");
    const Json skills = Json::array({skill("kept", "k")});

    write_skill_files_to_dir(dir_, skills); // no npx install: nothing pruned
    EXPECT_TRUE(stdfs::exists(dir_ / "korvid-stale"));

    install_npx({"spec"});
    // Even with the package installed a caller can turn pruning off.
    SkillDirOptions no_prune;
    no_prune.prune = false;
    write_skill_files_to_dir(dir_, skills, no_prune);
    EXPECT_TRUE(stdfs::exists(dir_ / "korvid-stale"));

    write_skill_files_to_dir(dir_, skills);
    EXPECT_FALSE(stdfs::exists(dir_ / "korvid-stale"));
    EXPECT_TRUE(stdfs::exists(dir_ / "korvid-kept"));
    EXPECT_TRUE(stdfs::exists(dir_ / "user-skill"));
    EXPECT_TRUE(stdfs::is_symlink(dir_ / "korvid-linked"));

    // An empty list is a real request and not a no-op: every managed real directory goes,
    // including the one just written, while the link stays.
    write_skill_files_to_dir(dir_, Json::array());
    EXPECT_FALSE(stdfs::exists(dir_ / "korvid-kept"));
    EXPECT_TRUE(stdfs::is_symlink(dir_ / "korvid-linked"));
    EXPECT_TRUE(stdfs::exists(root_.path() / "elsewhere"));
}

TEST_F(SkillDir, FlatLayoutPrunesByStemWhateverTheExtension) {
    install_npx({"spec"});
    // The .mdc file is not the one written below, but its stem korvid-keep belongs to a current
    // skill, so pruning spares it. The stem korvid-gone belongs to none, and notes.md lacks the
    // prefix.
    write_file(dir_ / "korvid-keep.mdc", "x");
    write_file(dir_ / "korvid-gone.md", "x");
    write_file(dir_ / "notes.md", "x");
    SkillDirOptions flat;
    flat.use_subdirs = false;
    flat.fmt = "cursor_mdc";
    // The extension is set apart from the format, so a cursor_mdc text lands in a .md file here.
    flat.file_ext = "md";
    write_skill_files_to_dir(dir_, Json::array({skill("keep", "k")}), flat);
    EXPECT_TRUE(stdfs::exists(dir_ / "korvid-keep.mdc"));
    EXPECT_TRUE(stdfs::exists(dir_ / "korvid-keep.md"));
    EXPECT_FALSE(stdfs::exists(dir_ / "korvid-gone.md"));
    EXPECT_TRUE(stdfs::exists(dir_ / "notes.md"));
}

TEST_F(SkillDir, LinkedEntriesAreReplacedNeverWrittenThrough) {
    // Another tool's directory behind a managed name, and a SKILL.md linked to a file the
    // user owns outside the workspace.
    TempDir outside("korvid-outside");
    write_file(outside.path() / "tool" / "SKILL.md", "the tool's own\n");
    write_file(outside.path() / "secret.md", "keep me\n");
    stdfs::create_directory_symlink(outside.path() / "tool", dir_ / "korvid-a");
    stdfs::create_directories(dir_ / "korvid-b");
    // The directory is real this time and just the file in it is a link, so checking the entry
    // alone would not be enough.
    stdfs::create_symlink(outside.path() / "secret.md", dir_ / "korvid-b" / "SKILL.md");

    write_skill_files_to_dir(dir_, Json::array({skill("a", "A"), skill("b", "B")}));
    EXPECT_FALSE(stdfs::is_symlink(dir_ / "korvid-a"));
    EXPECT_FALSE(stdfs::is_symlink(dir_ / "korvid-b" / "SKILL.md"));
    EXPECT_EQ(read_file(dir_ / "korvid-b" / "SKILL.md"), build_skill_file(skill("b", "B")));
    // Both link targets must be intact: the links themselves are removed and new files put in
    // their place.
    EXPECT_EQ(read_file(outside.path() / "tool" / "SKILL.md"), "the tool's own\n");
    EXPECT_EQ(read_file(outside.path() / "secret.md"), "keep me\n");
}

TEST_F(SkillDir, WhatLiesWhereTheSkillFileBelongs) {
    // Every shape holds the very bytes the skill builds to, or nearly: only a regular file of
    // the workspace's own, not reached through a link, is left alone.
    const Json a = skill("a", "A body");
    const std::string built = build_skill_file(a);
    std::string near = built;
    // The text ends in a line end, so this changes the y of "A body". The size stays equal, which
    // a comparison by size alone would not notice.
    near[near.size() - 2] = 'X'; // same size, one other byte
    // One thing that may lie at korvid-a before the write, and what should become of it. The
    // untouched flag is checked through the file time, and only for cases that do not throw.
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& entry)> lay; // lays out dir_/korvid-a
        bool untouched;                                    // the entry kept as it was
        bool throws = false;
    };
    const auto elsewhere = root_.path() / "elsewhere";
    const std::vector<Case> cases = {
        {"identical", [&](const stdfs::path& e) { write_file(e / "SKILL.md", built); }, true},
        {"same size, other bytes", [&](const stdfs::path& e) { write_file(e / "SKILL.md", near); },
         false},
        {"a link to an identical file",
         [&](const stdfs::path& e) {
             write_file(elsewhere / "SKILL.md", built);
             stdfs::create_directories(e);
             stdfs::create_symlink(elsewhere / "SKILL.md", e / "SKILL.md");
         },
         false},
        {"the entry a link to a folder holding it",
         [&](const stdfs::path& e) {
             write_file(elsewhere / "SKILL.md", built);
             stdfs::create_directory_symlink(elsewhere, e);
         },
         false},
        {"a FIFO",
         [&](const stdfs::path& e) {
             stdfs::create_directories(e);
             // Opening a FIFO to read waits for a writer, so a writer that compared contents
             // before looking at the file type would hang here.
             ASSERT_EQ(::mkfifo((e / "SKILL.md").c_str(), 0644), 0);
         },
         false},
        {"a directory",
         [&](const stdfs::path& e) { stdfs::create_directories(e / "SKILL.md" / "inside"); }, true,
         true},
    };
    for (const auto& c : cases) {
        // Each case starts from empty directories, as links and files of the one before would
        // change its meaning.
        stdfs::remove_all(dir_);
        stdfs::remove_all(elsewhere);
        stdfs::create_directories(dir_);
        const stdfs::path entry = dir_ / "korvid-a";
        c.lay(entry);
        const stdfs::path file = entry / "SKILL.md";
        // An hour back, so that a file written during the test cannot have this time by chance.
        const auto aged = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
        // symlink_status does not follow links, so neither a link's target nor the FIFO is aged.
        if (stdfs::is_regular_file(stdfs::symlink_status(file)))
            stdfs::last_write_time(file, aged);
        if (c.throws) {
            EXPECT_THROW(write_skill_files_to_dir(dir_, Json::array({a})), stdfs::filesystem_error)
                << c.name;
        } else {
            write_skill_files_to_dir(dir_, Json::array({a}));
            EXPECT_FALSE(stdfs::is_symlink(entry)) << c.name;
            EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(file))) << c.name;
            EXPECT_EQ(read_file(file), built) << c.name;
            // The time tells the identical file, which must not be written again, from those that
            // had to be replaced.
            EXPECT_EQ(mtime(file) == aged, c.untouched) << c.name;
        }
        if (stdfs::exists(elsewhere / "SKILL.md")) {
            // Where a link led here, the target must still hold its bytes after the link was
            // replaced.
            EXPECT_EQ(read_file(elsewhere / "SKILL.md"), built) << c.name; // not written through
        }
    }
}

TEST_F(SkillDir, ADirectoryLinkedOutOfTheWorkspaceIsRefused) {
    TempDir outside("korvid-outside");
    stdfs::remove_all(dir_);
    // The target has the right name and is a real directory, so the refusal must come from
    // resolving the path and finding it outside the workspace.
    stdfs::create_directory_symlink(outside.path(), dir_);
    EXPECT_THROW(write_skill_files_to_dir(dir_, Json::array({skill("a", "A")})),
                 OutsideWorkspaceError);
    EXPECT_TRUE(stdfs::is_empty(outside.path()));

    // A link that stays inside the workspace is followed.
    stdfs::remove(dir_);
    stdfs::create_directories(root_.path() / "shared-skills");
    stdfs::create_directory_symlink(root_.path() / "shared-skills", dir_);
    write_skill_files_to_dir(dir_, Json::array({skill("a", "A")}));
    EXPECT_TRUE(stdfs::exists(root_.path() / "shared-skills" / "korvid-a" / "SKILL.md"));
}

TEST_F(SkillDir, UnreadableExistingFileEndsTheCall) {
    // Bytes that are not valid UTF-8 cannot be read for the comparison. The error is passed on and
    // the file is not simply overwritten; as skills are written in order, the next one, b, is
    // never reached.
    write_file(dir_ / "korvid-a" / "SKILL.md", "\xff\xfe not utf-8");
    EXPECT_THROW(write_skill_files_to_dir(dir_, Json::array({skill("a", "A"), skill("b", "B")})),
                 stdfs::filesystem_error);
    EXPECT_FALSE(stdfs::exists(dir_ / "korvid-b"));
}

// ---- Shared skill directories
// -----------------------------------------------------------------------

TEST(BriefingSharedDirs, AgentsDirectoryIsCreatedAndNeverPruned) {
    TempDir root("korvid-agents");
    // Even with nothing to write the directory is made, unlike the editor directories below.
    write_agents_skills(root.path(), Json::array());
    EXPECT_TRUE(stdfs::is_directory(root / ".agents" / "skills"));

    // This lock would switch pruning on in another skills directory. Here korvid-spec is the
    // platform's own copy and missing from the list passed in, so a prune would delete the very
    // package the lock vouches for.
    write_file(root / "skills-lock.json", R"({"skills": {"korvid-spec": {}}})");
    write_file(root / ".agents" / "skills" / "korvid-spec" / "SKILL.md", "platform\n");
    write_agents_skills(root.path(), Json::array({skill("mine", "Mine")}));
    EXPECT_EQ(read_file(root / ".agents" / "skills" / "korvid-spec" / "SKILL.md"), "platform\n");
    EXPECT_TRUE(stdfs::exists(root / ".agents" / "skills" / "korvid-mine" / "SKILL.md"));
}

TEST(BriefingSharedDirs, EditorsOnlyWhereTheirDirectoryExists) {
    TempDir root("korvid-editors");
    const Json skills = Json::array({skill("a", "A")});
    // The name exists but is not a directory; the writer must pass it over without an error and
    // leave the file as it is.
    write_file(root / ".windsurf", "a plain file is no editor directory");
    write_cursor_skills(root.path(), skills);
    write_windsurf_skills(root.path(), skills);
    EXPECT_FALSE(stdfs::exists(root / ".cursor"));
    EXPECT_TRUE(stdfs::is_regular_file(root / ".windsurf"));

    stdfs::create_directories(root / ".cursor");
    write_cursor_skills(root.path(), skills);
    EXPECT_TRUE(stdfs::exists(root / ".cursor" / "skills" / "korvid-a" / "SKILL.md"));
    EXPECT_FALSE(stdfs::exists(root / ".cursor" / "rules"));
}

TEST(BriefingSharedDirs, LegacyCleanupTouchesOnlyManagedFlatFiles) {
    TempDir root("korvid-legacy");
    const stdfs::path rules = root / ".cursor" / "rules";
    // Only the first name fits the old flat layout for Cursor. The second lacks the hyphen, the
    // third the prefix, and the fourth has the extension that belongs to Windsurf.
    for (const char* name : {"korvid-old.mdc", "korvid.mdc", "mine.mdc", "korvid-old.md"})
        write_file(rules / name, "x");
    // A fitting name is not enough: a directory or a link called so is kept, and so is the link's
    // target.
    stdfs::create_directories(rules / "korvid-dir.mdc");
    write_file(root / "target.mdc", "x");
    stdfs::create_symlink(root / "target.mdc", rules / "korvid-link.mdc");
    const stdfs::path windsurf_rules = root / ".windsurf" / "rules";
    write_file(windsurf_rules / "korvid-old.md", "x");
    write_file(windsurf_rules / "korvid-old.mdc", "x");

    // The cleanup runs even for an empty skill list, and the new skills directory is still
    // created.
    write_cursor_skills(root.path(), Json::array());
    write_windsurf_skills(root.path(), Json::array());
    EXPECT_FALSE(stdfs::exists(rules / "korvid-old.mdc"));
    for (const char* name : {"korvid.mdc", "mine.mdc", "korvid-old.md", "korvid-dir.mdc"})
        EXPECT_TRUE(stdfs::exists(rules / name)) << name;
    EXPECT_TRUE(stdfs::is_symlink(rules / "korvid-link.mdc"));
    EXPECT_TRUE(stdfs::exists(root / "target.mdc"));
    // For Windsurf the extensions are the other way round: .md is removed and .mdc stays.
    EXPECT_FALSE(stdfs::exists(windsurf_rules / "korvid-old.md"));
    EXPECT_TRUE(stdfs::exists(windsurf_rules / "korvid-old.mdc"));
    EXPECT_TRUE(stdfs::is_directory(root / ".cursor" / "skills"));
}

TEST(BriefingSharedDirs, EditorDirectoryLinkedOutsideFailsWithoutTouchingIt) {
    TempDir root("korvid-editor-link");
    TempDir outside("korvid-outside");
    // This name is one the legacy cleanup would delete, so its survival shows that the check on
    // the link comes before any cleaning.
    write_file(outside / "rules" / "korvid-x.mdc", "the user's\n");
    stdfs::create_directory_symlink(outside.path(), root / ".cursor");
    EXPECT_THROW(write_cursor_skills(root.path(), Json::array({skill("a", "A")})),
                 OutsideWorkspaceError);
    EXPECT_TRUE(stdfs::exists(outside / "rules" / "korvid-x.mdc"));
    // The refusal also comes before anything is created, so no skills directory appears behind the
    // link.
    EXPECT_FALSE(stdfs::exists(outside / "skills"));
}

} // namespace
} // namespace korvid::briefing
