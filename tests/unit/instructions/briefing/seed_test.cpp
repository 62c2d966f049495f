/*
 * Seeds temporary workspaces with instruction files and skill copies for lists of agents, and
 * compares the resulting bytes, file times and returned agent names. Skills come from two places,
 * the personal tree under HOME and the npx install in the workspace, and the fixture points both
 * at temporary directories. A seeding writes an agent's instruction block and mirrors the skills
 * into editor directories that already exist; the returned list names the agents for which that
 * succeeded. Several agents can share one instruction file, so the later tests check the order of
 * blocks, symlinked files and repeated runs.
 */
#include "korvid/agents/agent_files.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/instructions/briefing/briefing.hpp"
#include "korvid/personal/personal_tree/personal_tree.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include "fixture.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>

namespace korvid::briefing {
namespace {

using namespace testing;
using Keys = std::vector<std::string>;

class Seeding : public ::testing::Test {
  protected:
    void SetUp() override {
        // Personal skills are looked up under HOME, so without this the tests would read and
        // depend on the skills of whoever runs them.
        env_.set("HOME", home_.path().string());
        env_.unset("KORVID_AGENT");
    }
    void personal_skill(const std::string& slug, const std::string& body) {
        write_file(home_ / ".korvid" / "user" / "skills" / slug / "SKILL.md",
                   "---\nname: " + slug + "\ndescription: personal\n---\n" + body + "\n");
    }
    // Adds one npx-installed skill: a key in the lock and the matching directory, since either
    // alone would not count. An existing lock is read back and extended, so several calls in one
    // test add up instead of replacing each other.
    void platform_skill(const std::string& slug) {
        Json lock = Json::object();
        if (stdfs::exists(root_ / "skills-lock.json"))
            lock = Json::parse(read_file(root_ / "skills-lock.json"));
        lock["skills"]["korvid-" + slug] = Json::object();
        write_file(root_ / "skills-lock.json", lock.dump());
        write_file(root_ / ".agents" / "skills" / ("korvid-" + slug) / "SKILL.md",
                   "---\nname: " + slug + "\ndescription: platform\n---\nPlatform\n");
    }
    testkit::ScopedEnv env_;
    TempDir home_{"korvid-home"};
    TempDir root_{"korvid-seed"};
};

TEST_F(Seeding, NothingToSeed) {
    EXPECT_EQ(agent_files::seed_agents(root_.path(), {}), Keys{});
    // An agent that yields nothing to seed is left out of the result without an error, and the
    // workspace must stay empty, with no stray directories.
    EXPECT_EQ(agent_files::seed_agents(root_.path(), {"aider", "nobody"}), Keys{});
    EXPECT_TRUE(stdfs::is_empty(root_.path()));
}

TEST_F(Seeding, PersonalSkillsWinOverPlatformSkills) {
    personal_skill("spec", "Mine");
    personal_skill("notes", "Notes");
    platform_skill("spec");
    platform_skill("arch");
    // Capital letters break the slug pattern, so this one must be dropped on writing although the
    // lock and the directory both vouch for it.
    platform_skill("BAD");
    stdfs::create_directories(root_ / ".cursor");
    // The result follows the request exactly, order and repeats included: gemini-cli is named
    // twice and comes back twice.
    EXPECT_EQ(agent_files::seed_agents(root_.path(), {"gemini-cli", "cursor", "gemini-cli"}),
              (Keys{"gemini-cli", "cursor", "gemini-cli"}));
    const std::string gemini = read_file(root_ / "GEMINI.md");
    // Personal first, then the platform skills personal ones do not shadow.
    EXPECT_NE(gemini.find("- **notes** (`notes`): personal\n- **spec** (`spec`): personal\n"
                          "- **arch** (`arch`): platform"),
              std::string::npos)
        << gemini;
    // Both sources have a skill called spec; the copy must carry the personal body "Mine" and not
    // "Platform".
    const std::string spec = read_file(root_ / ".cursor" / "skills" / "korvid-spec" / "SKILL.md");
    EXPECT_NE(spec.find("Mine"), std::string::npos);
    EXPECT_TRUE(stdfs::exists(root_ / ".cursor" / "skills" / "korvid-arch" / "SKILL.md"));
    // Mirroring goes to editor directories that are present; it does not create one for an editor
    // the workspace does not use.
    EXPECT_FALSE(stdfs::exists(root_ / ".windsurf"));
    // The unsafe platform slug stayed in the list and every writer left it out.
    EXPECT_EQ(gemini.find("BAD"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(root_ / ".cursor" / "skills" / "korvid-BAD"));
}

TEST_F(Seeding, BlocksWithoutSkillsCallNoSkillWriter) {
    stdfs::create_directories(root_ / ".cursor");
    EXPECT_EQ(agent_files::seed_agents(root_.path(), {"claude-code", "codex"}),
              (Keys{"claude-code", "codex"}));
    // With no project and no skills the file is exactly one wrapped block, with nothing before or
    // after it.
    EXPECT_EQ(read_file(root_ / "CLAUDE.md"),
              detail::wrap_in_tags(generate_briefing("claude-code", {})));
    // An empty skill list must not even create the skills directories, though .cursor exists and
    // codex has a skill writer of its own.
    EXPECT_FALSE(stdfs::exists(root_ / ".cursor" / "skills"));
    EXPECT_FALSE(stdfs::exists(root_ / ".agents"));
}

TEST_F(Seeding, DeclaredProjectBeatsTheConfiguredOne) {
    // Leaves a CLAUDE.md that declares project 7, while the local configuration says 9. The
    // claude-code seeding must keep 7; gemini-cli has no file yet and so takes the configured
    // number, which is read back as the string "9".
    write_briefing(root_.path(), "claude-code", "7");
    local_config::save_local_config(root_.path(), {{"project_id", 9}});
    EXPECT_EQ(agent_files::seed_agents(root_.path(), {"claude-code", "gemini-cli"}),
              (Keys{"claude-code", "gemini-cli"}));
    EXPECT_EQ(declared_project_id(root_.path(), "claude-code"), "7");
    EXPECT_EQ(declared_project_id(root_.path(), "gemini-cli"), "9");
}

TEST_F(Seeding, AFailingAgentIsLoggedAndLeftOut) {
    personal_skill("one", "One");
    std::vector<std::string> debug;
    log::set_threshold(log::Level::Debug);
    // The sink holds a reference to the local vector, so it has to be removed again before the
    // test ends. The checks come after that, so a failing ASSERT cannot return with the sink still
    // set.
    log::set_sink([&](log::Level level, std::string_view, std::string_view message) {
        if (level == log::Level::Debug)
            debug.emplace_back(message);
    });
    // A plain file where the Cursor skills directory belongs fails every agent's mirror.
    stdfs::create_directories(root_ / ".cursor");
    write_file(root_ / ".cursor" / "skills", "not a directory");
    const Keys seeded = agent_files::seed_agents(root_.path(), {"claude-code", "devin"});
    log::set_sink(nullptr);
    log::detail::reset_threshold();
    EXPECT_EQ(seeded, Keys{});
    // The instruction files are written before the skills are mirrored, so they exist even for
    // agents reported as failed. A missing name in the result therefore does not mean that nothing
    // was written.
    EXPECT_TRUE(stdfs::exists(root_ / "CLAUDE.md"));
    EXPECT_TRUE(stdfs::exists(root_ / "AGENTS.md"));
    // At least one message for each of the two agents; others may be logged at the same level, so
    // the count is a lower bound.
    ASSERT_GE(debug.size(), 2u);
    EXPECT_TRUE(text::starts_with(debug[0], "Local seed failed for claude-code ("));
}

TEST_F(Seeding, SecondSeedingLeavesTheSameBytes) {
    personal_skill("one", "One");
    platform_skill("two");
    stdfs::create_directories(root_ / ".cursor");
    stdfs::create_directories(root_ / ".windsurf");
    // Windows line ends, to show that the block is added with the ends the file already uses and
    // that a second run finds it again.
    write_file(root_ / "AGENTS.md", "# Team notes\r\nkeep\r\n");
    const Keys agents = {"claude-code", "gemini-cli", "cursor",  "codex",
                         "opencode",    "windsurf",   "copilot", "devin"};
    EXPECT_EQ(agent_files::seed_agents(root_.path(), agents), agents);
    // Contents by path after the first run. The second run is compared against these, so any block
    // appended twice or reordered shows up as changed bytes.
    std::map<std::string, std::string> first;
    for (const auto& entry : stdfs::recursive_directory_iterator(root_.path())) {
        if (entry.is_regular_file())
            first[entry.path().string()] = read_file(entry.path());
    }
    EXPECT_EQ(agent_files::seed_agents(root_.path(), agents), agents);
    for (const auto& [path, bytes] : first)
        EXPECT_EQ(read_file(path), bytes) << path;
    // The file keeps its own line ends.
    EXPECT_TRUE(text::starts_with(first[(root_ / "AGENTS.md").string()],
                                  "# Team notes\r\nkeep\r\n\r\n<!-- korvid-start -->\r\n"));
}

// Agents sharing one instruction file replace the same block in turn: the file holds the block
// of the last of them, and a seeding with nothing to change writes no file at all.
TEST_F(Seeding, SharedInstructionFilesHoldTheLastBlockAndAreNotRewritten) {
    // One list of agents and the agent whose block must remain in AGENTS.md after all of them have
    // had their turn.
    struct Case {
        Keys agents;
        std::string last; // whose block AGENTS.md ends with
        bool claude_linked = false;
    };
    // The last agent that writes to AGENTS.md wins, which need not be the last in the list: in the
    // fourth case copilot comes after windsurf, yet windsurf's block stays. In the two linked
    // cases claude-code writes to the same file through CLAUDE.md, so it takes part in the order
    // too.
    const std::vector<Case> cases = {
        {{"codex", "opencode"}, "opencode"},
        {{"opencode", "codex"}, "codex"},
        {{"codex", "opencode", "windsurf", "devin"}, "devin"},
        {{"claude-code", "gemini-cli", "cursor", "codex", "opencode", "windsurf", "copilot"},
         "windsurf"},
        {{"codex", "claude-code"}, "claude-code", true},
        {{"claude-code", "codex"}, "codex", true},
    };
    personal_skill("one", "One");
    const Json skills = personal_tree::load_personal_skills();
    for (const auto& c : cases) {
        const TempDir root{"korvid-seed-shared"};
        stdfs::create_directories(root / ".cursor");
        write_file(root / "AGENTS.md", "# Team notes\n");
        // A relative target resolves against the directory of the link, so this points at the
        // AGENTS.md beside it.
        if (c.claude_linked)
            stdfs::create_symlink("AGENTS.md", root / "CLAUDE.md");
        EXPECT_EQ(agent_files::seed_agents(root.path(), c.agents), c.agents);
        // The team's own text must survive in front of the block, so the expected bytes are built
        // by merging one block into the starting text, as if the earlier agents had never written.
        EXPECT_EQ(read_file(root / "AGENTS.md"),
                  detail::merge_block("# Team notes\n",
                                      detail::wrap_in_tags(generate_briefing(c.last, {}, skills))))
            << c.last;
        // Writing through the link must not turn it into a regular file. Where no link was made,
        // the test is false whether CLAUDE.md exists or not.
        EXPECT_EQ(stdfs::is_symlink(root / "CLAUDE.md"), c.claude_linked);

        // Every file made old, a second seeding, and every time as it was.
        const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        std::vector<stdfs::path> files;
        for (const auto& entry : stdfs::recursive_directory_iterator(root.path())) {
            // is_regular_file follows links, so links need their own test to be passed over; their
            // target is aged under its own name.
            if (entry.is_regular_file() && !entry.is_symlink()) {
                files.push_back(entry.path());
                ::utimensat(AT_FDCWD, entry.path().c_str(), old, AT_SYMLINK_NOFOLLOW);
            }
        }
        EXPECT_EQ(agent_files::seed_agents(root.path(), c.agents), c.agents);
        for (const auto& file : files) {
            struct stat st {};
            ::lstat(file.c_str(), &st);
            // Equal bytes would not reveal a rewrite, but a rewritten file would carry the present
            // time. The old time surviving proves that the file was neither rewritten nor
            // replaced.
            EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000) << c.last << ": " << file;
        }
    }
}

// Each agent writing the block its shared file ends up with must leave every instruction file
// with the very bytes that writing each agent's own block in turn leaves, whatever the file
// held, however the files are linked and in whatever order the agents come.
TEST_F(Seeding, SharedFilesEndAsWritingEachBlockInTurnLeavesThem) {
    // Starting texts for the instruction file: absent, empty, without a final line end, with
    // Windows line ends, with a block that declares a project, with two blocks of which one has
    // capital markers, with an older heading and no markers, and with a block that is never
    // closed.
    const std::vector<std::optional<std::string>> starts = {
        std::nullopt,
        "",
        "# Team notes",
        "# Team notes\r\nkeep\r\n",
        "# Team notes\n\n<!-- korvid-start -->\nProject ID: proj-7\nold\n<!-- korvid-end "
        "-->\ntail\n",
        "<!-- KORVID-START -->\nold\n<!-- korvid-end -->\n<!-- korvid-start -->\n2\n"
        "<!-- korvid-end -->\n",
        "# Notes\n## Korvid System-level Version Control\nold\n## Other\nx\n",
        "# Notes\n<!-- korvid-start -->\nunterminated\n",
    };
    enum class Link { none, claude_to_agents, agents_to_claude, gemini_to_claude };
    // The second list names a project in a description: the agent after must not read it back
    // as the declared project, or the order of the blocks would show in the bytes.
    const Json plain = Json::array({skill("one", "One", {{"description", "first"}}),
                                    skill("two", "Two", {{"name", "Second"}})});
    const Json naming = [&] {
        Json skills = plain;
        skills.push_back(skill("three", "Three", {{"description", "prints the Project ID: p-9"}}));
        return skills;
    }();
    // Prepares one workspace. Both directories of a comparison go through it with the same
    // arguments, so any later difference comes from the seeding.
    const auto lay = [&](const stdfs::path& root, const std::optional<std::string>& start,
                         Link link) {
        const stdfs::path agents = root / "AGENTS.md";
        const stdfs::path claude = root / "CLAUDE.md";
        if (link == Link::agents_to_claude) {
            if (start)
                write_file(claude, *start);
            // Without a starting text CLAUDE.md does not exist and this link dangles, which is
            // meant as a case too.
            stdfs::create_symlink("CLAUDE.md", agents);
            return;
        }
        if (start)
            write_file(agents, *start);
        if (link == Link::claude_to_agents)
            stdfs::create_symlink("AGENTS.md", claude);
        if (link == Link::gemini_to_claude) {
            write_file(claude, start.value_or("# Claude\n"));
            stdfs::create_symlink("CLAUDE.md", root / "GEMINI.md");
        }
    };
    // Records a link by its target rather than by the contents behind it, so a link replaced by an
    // equal file counts as a difference.
    const auto snapshot = [](const stdfs::path& root) {
        std::map<std::string, std::string> files;
        for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
            const auto rel = stdfs::relative(entry.path(), root).string();
            files[rel] = entry.is_symlink() ? "-> " + stdfs::read_symlink(entry.path()).string()
                         : entry.is_regular_file() ? read_file(entry.path())
                                                   : "dir";
        }
        return files;
    };
    Keys order = {"claude-code", "codex", "gemini-cli", "opencode"};
    // next_permutation stops after the highest order, so it must start from the sorted one to
    // visit all 24. With 8 starts, 2 skill lists and 4 link layouts that makes 1536 comparisons.
    std::sort(order.begin(), order.end());
    do {
        for (const auto& start : starts) {
            for (const Json* skills : {&plain, &naming}) {
                for (const Link link : {Link::none, Link::claude_to_agents, Link::agents_to_claude,
                                        Link::gemini_to_claude}) {
                    const TempDir seeded{"korvid-seed-new"};
                    const TempDir oracle{"korvid-seed-old"};
                    lay(seeded.path(), start, link);
                    lay(oracle.path(), start, link);
                    const Keys got = seed_local_workspace(seeded.path(), order, nullptr, *skills);
                    Keys written;
                    // The plain way to reach the result: write every agent's block in turn. The
                    // project is looked up afresh each time, because the agent before may have
                    // just changed the shared file that declares it.
                    for (const std::string& agent : order) {
                        try {
                            auto project = declared_project_id(oracle.path(), agent);
                            if (!project)
                                project = config_project_id(oracle.path());
                            write_briefing(oracle.path(), agent, project, *skills);
                            // Reached only if the write did not throw, so the list has the same
                            // meaning as the result of the seeding.
                            written.push_back(agent);
                        } catch (const std::exception&) {
                        }
                    }
                    const std::string what =
                        fmt::format("{} from {} link {} skills {}", fmt::join(order, ","),
                                    start ? text::quoted(*start) : "none", static_cast<int>(link),
                                    skills->size());
                    EXPECT_EQ(got, written) << what;
                    EXPECT_EQ(snapshot(seeded.path()), snapshot(oracle.path())) << what;
                }
            }
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

// The instruction-file key of the Codex CLI is "codex"; the registry knows the agent as
// "codex-cli" and finds it through its aliases, so its skill writer is reached.
TEST_F(Seeding, CodexReachesTheCodexCliAdapter) {
    EXPECT_EQ(registry::normalize_agent_name("codex"), "codex-cli");
    personal_skill("one", "One");
    // The result must name the agent as the caller did, not by the registry's name.
    EXPECT_EQ(agent_files::seed_agents(root_.path(), {"codex"}), Keys{"codex"});
    if (registry::get_adapter_by_name("codex") == nullptr)
        GTEST_SKIP() << "the Codex CLI adapter is not registered yet";
    EXPECT_EQ(registry::get_adapter_by_name("codex")->name(), "codex-cli");
    EXPECT_TRUE(stdfs::exists(root_ / ".agents" / "skills" / "korvid-one" / "SKILL.md"));
}

} // namespace
} // namespace korvid::briefing
