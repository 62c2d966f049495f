/*
 * Checks how the Aider adapter recognises a session: by a non-empty variable, or by a history file
 * in the working directory or above it. The fixture unsets both variables before each test, and
 * detection depends on the process's working directory, so the tests enter one through ScopedCwd.
 */
#include "korvid/agents/aider.hpp"

#include "korvid/agents/registry.hpp"

#include "unit/platform/platform_fixture.hpp"

#include <gtest/gtest.h>

namespace {

namespace stdfs = std::filesystem;
using korvid::aider::AiderAdapter;
using korvid::platform_test::ScopedCwd;
using korvid::testkit::write_file;

class AiderTest : public korvid::platform_test::PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        env_.unset("AIDER_MODEL");
        env_.unset("AIDER_ANALYTICS_LOG");
        // The temporary path may contain a symbolic link, while the working directory is reported
        // with links resolved; the path comparison with find_history() needs the resolved form.
        work_ = stdfs::canonical(tmp_.path());
    }
    korvid::testkit::TempDir tmp_{"korvid-aider"};
    stdfs::path work_;
    AiderAdapter adapter_;
};

TEST_F(AiderTest, RegisteredLastWithItsIdentity) {
    const auto* found = korvid::registry::get_adapter_by_name("aider");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, korvid::registry::iter_adapters().back());
    EXPECT_EQ(found->provider(), "aider");
    EXPECT_TRUE(found->get_hook_configs().empty());
    EXPECT_TRUE(found->session_id_env_vars().empty());
    EXPECT_EQ(found->get_session_id(work_), std::nullopt);
}

TEST_F(AiderTest, DetectionByEnvironmentOrHistoryAbove) {
    stdfs::create_directories(work_ / "proj" / "src" / "sub");
    ScopedCwd cwd(work_ / "proj" / "src");
    EXPECT_FALSE(adapter_.detect());

    // A variable that is set but empty counts as absent.
    env_.set("AIDER_MODEL", "");
    EXPECT_FALSE(adapter_.detect());
    env_.set("AIDER_MODEL", "gpt-5");
    EXPECT_TRUE(adapter_.detect());
    env_.unset("AIDER_MODEL");
    env_.set("AIDER_ANALYTICS_LOG", "/tmp/a.jsonl");
    EXPECT_TRUE(adapter_.detect());
    env_.unset("AIDER_ANALYTICS_LOG");

    // Below the working directory does not count; a directory of that name is no history.
    write_file(work_ / "proj/src/sub/.aider.chat.history.md", "# chat\n");
    stdfs::create_directories(work_ / "proj/src/.aider.chat.history.md");
    EXPECT_FALSE(adapter_.detect());
    write_file(work_ / "proj/.aider.chat.history.md", "# chat\n");
    EXPECT_TRUE(adapter_.detect());
    EXPECT_EQ(korvid::aider::detail::find_history(), work_ / "proj/.aider.chat.history.md");
}

TEST_F(AiderTest, RemovedWorkingDirectoryIsNoAider) {
    stdfs::create_directories(work_ / "gone");
    ScopedCwd cwd(work_ / "gone");
    // The directory is removed only after it was entered, so asking for the working directory can
    // fail; detect() must then answer false instead of throwing.
    stdfs::remove(work_ / "gone");
    EXPECT_FALSE(adapter_.detect());
}

} // namespace
