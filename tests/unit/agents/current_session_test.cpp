/*
 * Checks how resolve_session picks a session id and names where it came from. The order under test
 * is KORVID_SESSION_ID, then the adapter's own variables in their listed order, then the adapter's
 * store lookup, and last "unresolved". A stub adapter supplies the variables and the store answer,
 * while ScopedEnv sets the environment, so each step can be made to answer, stay blank or fail. Id
 * and source are compared together, because a right id with a wrong source is also an error. The
 * later tests cover the real adapter found through the registry and the helper that reads the
 * first usable variable.
 */
#include "korvid/agents/current_session.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/support/log.hpp"

#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace korvid::current_session {
namespace {

// An agent whose variables and store answer are set by the test: the store lookup tier
// needs answers no real store gives on demand (an empty id, a failure).
class StubAdapter : public adapter::AgentAdapter {
  public:
    std::vector<std::string> vars;
    std::optional<std::string> lookup;
    bool fail = false;
    // Mutable because get_session_id is const; the count is how a test sees whether the store was
    // consulted at all.
    mutable int lookups = 0;
    [[nodiscard]] std::string_view name() const override { return "stub"; }
    [[nodiscard]] std::string_view provider() const override { return "none"; }
    [[nodiscard]] std::vector<std::string> session_id_env_vars() const override { return vars; }
    [[nodiscard]] adapter::SessionId get_session_id(const std::filesystem::path&) const override {
        ++lookups;
        if (fail)
            throw std::runtime_error("store unreadable");
        return lookup;
    }
};

class CurrentSession : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tests may themselves run inside an agent session, whose variables would otherwise
        // answer before the values set here.
        for (const char* name : {"KORVID_SESSION_ID", "STUB_A", "STUB_B", "CLAUDE_CODE_SESSION_ID"})
            env_.unset(name);
        stub_.vars = {"STUB_A", "STUB_B"};
    }
    testkit::ScopedEnv env_;
    StubAdapter stub_;
    const std::filesystem::path root_ = "/repo";
};

struct EnvCase {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> lookup;
    ResolvedSession expected;
};

TEST_F(CurrentSession, PrecedenceTable) {
    const std::vector<EnvCase> cases = {
        {"bound, trimmed", {{"KORVID_SESSION_ID", "  s-1 \n"}}, "store", {"s-1", "bound"}},
        {"bound wins over agent",
         {{"KORVID_SESSION_ID", "b"}, {"STUB_A", "a"}},
         {},
         {"b", "bound"}},
        {"blank bound falls through",
         {{"KORVID_SESSION_ID", " \t"}, {"STUB_A", "a"}},
         {},
         {"a", "agent-env"}},
        {"second variable", {{"STUB_A", "  "}, {"STUB_B", " b2 "}}, {}, {"b2", "agent-env"}},
        {"detected, as given", {}, " raw-id ", {" raw-id ", "detected"}},
        {"empty lookup", {}, "", {std::nullopt, "unresolved"}},
        {"no lookup", {}, std::nullopt, {std::nullopt, "unresolved"}},
    };
    for (const auto& c : cases) {
        // Later rows need the variables of earlier ones gone: "second variable" expects agent-env
        // although rows before it set KORVID_SESSION_ID.
        testkit::ScopedEnv scoped;
        for (const auto& [name, value] : c.env)
            scoped.set(name, value);
        stub_.lookup = c.lookup;
        stub_.lookups = 0;
        // Values from variables come back trimmed, so "  s-1 \n" gives "s-1", but a store id is
        // kept as it stands: " raw-id " keeps both its spaces.
        EXPECT_EQ(resolve_session(&stub_, root_), c.expected) << c.name;
        // The store is read only when no variable answered.
        EXPECT_EQ(stub_.lookups,
                  c.expected.source == "detected" || c.expected.source == "unresolved" ? 1 : 0)
            << c.name;
    }
}

TEST_F(CurrentSession, NoAdapterIsUnresolvedWhateverTheEnvironment) {
    env_.set("KORVID_SESSION_ID", "bound");
    // The bound variable is set, so this result shows that a null adapter settles the matter
    // before the environment counts.
    EXPECT_EQ(resolve_session(nullptr, root_), (ResolvedSession{std::nullopt, "unresolved"}));
}

TEST_F(CurrentSession, FailingLookupIsLoggedOnce) {
    std::vector<std::string> lines;
    log::set_threshold(log::Level::Debug);
    log::set_sink([&](log::Level level, std::string_view logger, std::string_view message) {
        if (level == log::Level::Debug && logger == "korvid_gatekit.agents.whichrun")
            lines.emplace_back(message);
    });
    stub_.fail = true;
    const ResolvedSession session = resolve_session(&stub_, root_);
    // The sink holds a reference to the local vector, so it is removed before the ASSERT below,
    // which can leave the function early.
    log::set_sink(nullptr);
    log::detail::reset_threshold();
    EXPECT_EQ(session, (ResolvedSession{std::nullopt, "unresolved"}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "Adapter stub failed to detect a session id (RuntimeError: store unreadable)");
}

TEST_F(CurrentSession, NativeSessionIdThroughTheRegistry) {
    env_.set("KORVID_SESSION_ID", "bound");
    EXPECT_EQ(native_session_id("no-such-agent"), std::nullopt);
    if (registry::get_adapter_by_name("claude-code") == nullptr)
        GTEST_SKIP() << "no Claude Code adapter registered";
    // KORVID_SESSION_ID is still "bound" here, so a null result shows that native_session_id reads
    // the agent's own variable and not the bound one.
    EXPECT_EQ(native_session_id("claude-code"), std::nullopt);
    env_.set("CLAUDE_CODE_SESSION_ID", "  cc-1 ");
    EXPECT_EQ(native_session_id("claude-code"), "cc-1");
    EXPECT_EQ(native_session_id("claude"), "cc-1");
    // The real adapter's declared variable gives the agent-env tier below the bound one.
    EXPECT_EQ(resolve_session(registry::get_adapter_by_name("claude-code"), root_),
              (ResolvedSession{"bound", "bound"}));
    env_.unset("KORVID_SESSION_ID");
    EXPECT_EQ(resolve_session(registry::get_adapter_by_name("claude-code"), root_),
              (ResolvedSession{"cc-1", "agent-env"}));
}

TEST(CurrentSessionDetail, FirstEnvValue) {
    testkit::ScopedEnv env;
    env.unset("WR_X");
    env.set("WR_Y", "");
    env.set("WR_Z", " z ");
    EXPECT_EQ(detail::first_env_value({}), std::nullopt);
    // An unset variable and one set to empty text are both passed over, so the search goes on to
    // WR_Z and trims " z " to "z".
    EXPECT_EQ(detail::first_env_value({"WR_X", "WR_Y"}), std::nullopt);
    EXPECT_EQ(detail::first_env_value({"WR_X", "WR_Y", "WR_Z"}), "z");
}

} // namespace
} // namespace korvid::current_session
