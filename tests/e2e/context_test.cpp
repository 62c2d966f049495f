// `korvid context`: the real binary with a throwaway HOME (the personal tree) against the fake
// hosted service on loopback.

#include "hosted_workspace.hpp"

#include "korvid/support/yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvid::testkit;
namespace stdfs = std::filesystem;
using korvid::e2e::cockpit;
using korvid::json::Json;
using Workspace = korvid::e2e::HostedWorkspace;

class Context : public ::testing::Test {
  protected:
    stdfs::path user() const { return ws.home.path() / ".korvid" / "user"; }
    // Gives JSON null while the file doesn't exist, so a test can tell "never written" from
    // "written without this field".
    Json meta() const {
        const stdfs::path file = user() / ".meta.yaml";
        if (!stdfs::exists(file))
            return nullptr;
        return korvid::yaml::load(read_file(file));
    }
    Workspace ws;
};

TEST_F(Context, StatusPromotesAnImportedTreeWhileAKeyIsStored) {
    TempDir elsewhere;
    // Runs from a folder outside the repository with no key and no personal tree: the counts are
    // zero and the mode is local.
    const auto plain =
        ws.korvid({"context", "status"}, ws.keyless(), std::nullopt, elsewhere.path());
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(plain.out, "mode: local\npersonal: 0 rules · 0 memories · 0 skills\n");

    // From here on the file says "connected" and both runs read the same text. With a key the
    // status is "connected"; without one it falls back to "local" and the `connected` part is
    // null. The stored mode alone doesn't decide the answer.
    write_file(user() / ".meta.yaml", "mode: connected\nimported_at: x\n");
    const Json keyed = cockpit(
        ws.korvid({"context", "status", "--json"}, ws.keyed(), std::nullopt, elsewhere.path()));
    EXPECT_EQ(keyed["data"],
              (Json{{"mode", "connected"},
                    {"personal_counts", {{"rules", 0}, {"memories", 0}, {"skills", 0}}},
                    {"connected", {{"team", nullptr}, {"tier", nullptr}}}}));
    const Json keyless = cockpit(
        ws.korvid({"context", "status", "--json"}, ws.keyless(), std::nullopt, elsewhere.path()));
    EXPECT_EQ(keyless["data"]["mode"], "local");
    EXPECT_TRUE(keyless["data"]["connected"].is_null());
}

TEST_F(Context, ImportStopsAtAFailedWriteAndTheNextRunWritesTheRest) {
    // Five rules, of which three need sending. "two" is archived, and "five" is already known to
    // the service, whose " FIVE " matches once spaces and case are ignored. That leaves one, three
    // and four.
    write_file(user() / "rules.yaml", "principles:\n"
                                      "  one: {name: One, description: first}\n"
                                      "  two: {name: Two, description: second, status: archived}\n"
                                      "  three: {name: Three, description: third}\n"
                                      "  four: {name: Four, description: fourth}\n"
                                      "  five: {description: known}\n");
    ws.service.route("GET", "/api/agent/rules",
                     {.body = R"({"rules": [{"type": "principle", "name": " FIVE "}]})"});
    ws.service.route("GET", "/api/agent/memories", {.body = R"({"memories": []})"});
    ws.service.route("GET", "/api/agent/skills", {.body = "[]"});
    // The first two writes succeed and the third fails, so the import breaks off at "four".
    ws.service.route_sequence("POST", "/api/agent/rules",
                              {{.status = 201}, {.status = 201}, {.status = 500}});

    const auto failed = ws.korvid({"context", "import-personal"});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(lines_of(failed.err).size(), 1u) << failed.err;
    EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
    EXPECT_EQ(failed.err.find("unexpected"), std::string::npos) << failed.err;
    // A failed import must leave no import time behind; with one, the next run would skip the
    // rules that are still unsent.
    EXPECT_TRUE(meta().is_null() || meta()["imported_at"].is_null());

    std::vector<std::string> sent;
    for (const auto& request : ws.service.requests())
        if (request.method == "POST")
            sent.push_back(korvid::json::parse(request.body).value_or(Json())["name"]);
    // "four" is in the list because its request did arrive, even though it was answered with 500.
    EXPECT_EQ(sent, (std::vector<std::string>{"one", "three", "four"}));
    // Only the rule's own fields are sent.
    EXPECT_EQ(ws.service.requests()[3].body,
              R"({"ruleType":"principle","name":"one","description":"first","status":"active",)"
              R"("appliesAt":[]})");

    ws.service.clear_requests();
    // The service now knows "one" and "Three", the second again matched without regard to case,
    // and no longer lists "five". Of the unarchived rules, four and five are left, hence the 2
    // rules reported. The kind is given here as `ruleType` and was `type` before; both are
    // understood.
    ws.service.route("GET", "/api/agent/rules",
                     {.body = R"({"rules": [{"ruleType": "principle", "name": "one"},
                                            {"ruleType": "principle", "name": "Three"}]})"});
    ws.service.route("POST", "/api/agent/rules", {.status = 201});
    const auto again = ws.korvid({"context", "import-personal"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "Imported personal context: 2 rules, 0 memories, 0 skills\n");
    EXPECT_EQ(meta()["mode"], "connected");

    ws.service.clear_requests();
    // Once the import time is stored, the command skips before it asks for a key: the same call
    // without a key is a usage error in the next test, where nothing was imported.
    const Json skipped = cockpit(ws.korvid({"context", "import-personal", "--json"}, ws.keyless()));
    EXPECT_EQ(skipped["data"]["operation"], "skipped");
    EXPECT_EQ(skipped["data"]["item"]["status"], "already-imported");
    EXPECT_EQ(skipped["data"]["item"]["imported_at"], meta()["imported_at"]);
    EXPECT_EQ(ws.service.request_count(), 0u);
}

TEST_F(Context, ImportWithoutAKeyIsAUsageError) {
    const auto run = ws.korvid({"context", "import-personal", "--json"}, ws.keyless());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("scope 'team' requires a signed-in, user-scoped credential"),
              std::string::npos)
        << run.err;
    // The missing key is noticed before anything is sent.
    EXPECT_EQ(ws.service.request_count(), 0u);
}

} // namespace
