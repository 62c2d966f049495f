// Every model of the cockpit contract: input mapping -> exact printed line, read back by a
// second JSON reader and rebuilt into an equal record.

#include "../json_oracle.hpp"
#include "cases.hpp"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <vector>

// The printed parameter of an instantiation: how many documents its table holds.
namespace korvid::testing {
// gtest finds this overload through the types of its argument. std::span itself lives in std, but
// its element type DocumentCase brings korvid::testing into the lookup, so the function has to
// stay in this namespace; inside the unnamed one below it would not be found.
static void PrintTo(std::span<const DocumentCase> cases, std::ostream* os) {
    *os << cases.size() << " documents";
}
} // namespace korvid::testing

namespace {

namespace cs = korvid::cockpit;
using korvid::testing::DocumentCase;
using korvid::testing::line_of;
using korvid::testing::record_of;

// Fields print in declared order whatever the input order, absent optional ones print as null, and
// undeclared keys such as seq and the ledger's extra vanish. Loose values are settled on the way
// in: records given as "3" prints as 3, chain_verified given as 1 prints as true, and 2.0 review
// rounds print as 2. In SessionShowData the process member is free-form, so {"has_ledger":false}
// prints unchanged, while the same mapping given to ProcessData gains seven more fields. Free-form
// mappings also keep their own key order, as the impact with z before a shows.
const DocumentCase SESSION_CASES[] = {
    {&cs::Session, R"({"slug":"fix-login","chain_verified":true})",
     R"({"v":1,"data":{"slug":"fix-login","agent":null,"session_id":null,"head":null,)"
     R"("chain_verified":true,"updated_at":null}})"},
    {&cs::SessionListData, R"({"sessions":[]})", R"({"v":1,"data":{"sessions":[]}})"},
    {&cs::SessionListData,
     R"({"sessions":[{"updated_at":"2025-01-02T03:04:05Z","slug":"a","agent":"claude-code",)"
     R"("session_id":"s1","head":"ab12","chain_verified":false,"seq":9}]})",
     R"({"v":1,"data":{"sessions":[{"slug":"a","agent":"claude-code","session_id":"s1",)"
     R"("head":"ab12","chain_verified":false,"updated_at":"2025-01-02T03:04:05Z"}]}})"},
    {&cs::ProcessLedger, R"({"records":"3","chain_verified":1})",
     R"({"v":1,"data":{"records":3,"head":null,"chain_verified":true}})"},
    {&cs::ProcessData, R"({"has_ledger":false})",
     R"({"v":1,"data":{"has_ledger":false,"tier":null,"slug":null,"ledger":null,)"
     R"("milestones":[],"review_rounds":null,"tests":null,"spec":null}})"},
    // A process section with keys of its own prints exactly the eight declared ones.
    {&cs::ProcessData,
     R"({"sealed":true,"has_ledger":true,"tier":"standard","slug":"s","ledger":{"head":"h",)"
     R"("chain_verified":true,"records":3,"extra":1},"milestones":[{"kind":"spec-approved",)"
     R"("seq":1}],"review_rounds":2.0,"tests":[{"name":"t","passed":true}],)"
     R"("spec":{"path":"p"},"credited":["x"]})",
     R"({"v":1,"data":{"has_ledger":true,"tier":"standard","slug":"s","ledger":{"records":3,)"
     R"("head":"h","chain_verified":true},"milestones":[{"kind":"spec-approved","seq":1}],)"
     R"("review_rounds":2,"tests":[{"name":"t","passed":true}],"spec":{"path":"p"}}})"},
    {&cs::SessionShowData, R"({"available":false})",
     R"({"v":1,"data":{"available":false,"agent":null,"session_id":null,"session_source":null,)"
     R"("facts":null,"process":null,"shipped":[],"impact":null,"reason":null}})"},
    {&cs::SessionShowData,
     R"({"available":true,"agent":"codex-cli","session_id":"t-1","session_source":"env",)"
     R"("facts":{"context_window":{"used":0.5,"limit":200000},"trace":["Read"]},)"
     R"("process":{"has_ledger":false},"shipped":[{"sha":"abc"}],"impact":{"z":1,"a":2}})",
     R"({"v":1,"data":{"available":true,"agent":"codex-cli","session_id":"t-1",)"
     R"("session_source":"env","facts":{"context_window":{"used":0.5,"limit":200000},)"
     R"("trace":["Read"]},"process":{"has_ledger":false},"shipped":[{"sha":"abc"}],)"
     R"("impact":{"z":1,"a":2},"reason":null}})"},
};

// Sorting belongs to affected_elements alone: the files list inside applicable_rules and the
// unmapped_files list keep their given order, z before a and x.txt before b.txt. The data member
// of a state category may be a list or a mapping, and prints as null when it is left out.
const DocumentCase STATE_CASES[] = {
    // Lists sorted, duplicates kept, element keys in their given order.
    {&cs::ImpactData,
     R"({"affected_elements":{"svc.b":["z.py","a.py","a.py","B.py"],"svc.a":["m.py"]},)"
     R"("applicable_rules":{"no-print":{"severity":"high","files":["z","a"]}},)"
     R"("unmapped_files":["x.txt","b.txt"],"has_map":true})",
     R"({"v":1,"data":{"affected_elements":{"svc.b":["B.py","a.py","a.py","z.py"],)"
     R"("svc.a":["m.py"]},"applicable_rules":{"no-print":{"severity":"high","files":["z","a"]}},)"
     R"("unmapped_files":["x.txt","b.txt"],"has_map":true}})"},
    {&cs::ImpactData,
     R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false})",
     R"({"v":1,"data":{"affected_elements":{},"applicable_rules":{},"unmapped_files":[],)"
     R"("has_map":false}})"},
    {&cs::StateCategoryData, R"({"available":true,"category":"components","data":[{"n":1}]})",
     R"({"v":1,"data":{"available":true,"category":"components","data":[{"n":1}],)"
     R"("reason":null}})"},
    {&cs::StateCategoryData, R"({"available":true,"category":"meta","data":{"k":"v"}})",
     R"({"v":1,"data":{"available":true,"category":"meta","data":{"k":"v"},"reason":null}})"},
    {&cs::StateCategoryData, R"({"available":false,"category":"nope","reason":"unknown_category"})",
     R"({"v":1,"data":{"available":false,"category":"nope","data":null,)"
     R"("reason":"unknown_category"}})"},
};

// Ids differ by model. ProjectSummary turns "7" and 8.0 into the integers 7 and 8, whereas a
// workspace keeps its project_id "4" as text. The project_id of ProjectShowData must be given but
// may be null, so its first row passes null explicitly, while the omitted project_name falls back
// to null by itself. Text fields such as title default to an empty string, not to null. The team
// key is dropped from a project summary but is a declared free-form member of the metadata, where
// it prints as given.
const DocumentCase PROJECT_CASES[] = {
    {&cs::ProjectSummary, R"({"id":7})",
     R"({"v":1,"data":{"id":7,"title":"","description":"","active":true,"github_owner":null,)"
     R"("github_repo":null,"github_branch":null}})"},
    {&cs::ProjectListData,
     R"({"projects":[{"id":"7","title":"Korvid"},{"id":8.0,"active":false,)"
     R"("github_owner":"acme","github_repo":"web","github_branch":"main","team":1}]})",
     R"({"v":1,"data":{"projects":[{"id":7,"title":"Korvid","description":"","active":true,)"
     R"("github_owner":null,"github_repo":null,"github_branch":null},{"id":8,"title":"",)"
     R"("description":"","active":false,"github_owner":"acme","github_repo":"web",)"
     R"("github_branch":"main"}]}})"},
    {&cs::ProjectShowData, R"({"project_id":null,"api_url":"https://api.example.test/v1"})",
     R"({"v":1,"data":{"project_id":null,"project_name":null,)"
     R"("api_url":"https://api.example.test/v1"}})"},
    {&cs::ProjectShowData,
     R"({"project_id":12,"project_name":"Shop","api_url":"https://api.example.test"})",
     R"({"v":1,"data":{"project_id":12,"project_name":"Shop",)"
     R"("api_url":"https://api.example.test"}})"},
    {&cs::ProjectMetadataData,
     R"({"project_id":12,"team":{"id":3,"name":"Core"},"automations":{"review":true}})",
     R"({"v":1,"data":{"project_id":12,"title":"","active":true,"github_connected":false,)"
     R"("team":{"id":3,"name":"Core"},"subscription":null,"automations":{"review":true}}})"},
    {&cs::WorkspaceListData,
     R"({"workspaces":[{"path":"/src/app","project_id":"4"},{"path":"/x"}]})",
     R"({"v":1,"data":{"workspaces":[{"path":"/src/app","project_id":"4"},)"
     R"({"path":"/x","project_id":null}]}})"},
};

// Owned items accept snake_case names on input and always print the camelCase keys, so scope_id 3
// comes out as scopeId 3. Their extras, such as createdAt on a memory or path on a skill, follow
// the declared fields. Defaults are filled at each nested level: an empty personal_counts prints
// three zeros, and a connected mapping with only a tier gains a null team. The item of a mutation
// is free-form instead, so it prints just the two keys it was given, with none of a memory's
// defaults.
const DocumentCase CONTEXT_CASES[] = {
    {&cs::PersonalCounts, R"({})", R"({"v":1,"data":{"rules":0,"memories":0,"skills":0}})"},
    {&cs::ContextStatusData, R"({"mode":"local","personal_counts":{}})",
     R"({"v":1,"data":{"mode":"local","personal_counts":{"rules":0,"memories":0,"skills":0},)"
     R"("connected":null}})"},
    {&cs::ContextStatusData,
     R"({"mode":"connected","personal_counts":{"rules":2,"memories":5,"skills":1},)"
     R"("connected":{"tier":"pro"}})",
     R"({"v":1,"data":{"mode":"connected","personal_counts":{"rules":2,"memories":5,)"
     R"("skills":1},"connected":{"team":null,"tier":"pro"}}})"},
    {&cs::ContextOwnedItem, R"({"id":"x","owningScope":"personal"})",
     R"({"v":1,"data":{"id":"x","owningScope":"personal","scopeId":null,"status":"active",)"
     R"("metadata":{}}})"},
    // JSON keys and field names mixed; extras after the declared fields in their own order.
    {&cs::RuleItem,
     R"({"source":"platform","id":"r1","owningScope":"project","scopeId":"12",)"
     R"("ruleType":"command","name":"No force push","command_pattern":"git push --force*",)"
     R"("appliesAt":["pre_commit"],"priority":2})",
     R"({"v":1,"data":{"id":"r1","owningScope":"project","scopeId":"12","status":"active",)"
     R"("metadata":{},"ruleType":"command","name":"No force push","description":"",)"
     R"("rationale":null,"commandPattern":"git push --force*","enforcement":null,)"
     R"("appliesAt":["pre_commit"],"applicableFilePatterns":[],"checkType":null,)"
     R"("source":"platform","priority":2}})"},
    {&cs::RulesData,
     R"({"rules":[{"id":"p1","owning_scope":"personal","rule_type":"constraint","name":"n",)"
     R"("scope_id":3,"check_type":"path_exists","applicable_file_patterns":["src/**"]}]})",
     R"({"v":1,"data":{"rules":[{"id":"p1","owningScope":"personal","scopeId":3,)"
     R"("status":"active","metadata":{},"ruleType":"constraint","name":"n","description":"",)"
     R"("rationale":null,"commandPattern":null,"enforcement":null,"appliesAt":[],)"
     R"("applicableFilePatterns":["src/**"],"checkType":"path_exists"}]}})"},
    {&cs::MemoryItem,
     R"({"id":"m1","owning_scope":"team","scope_id":4,"status":"archived","key":"k",)"
     R"("content":"c","metadata":{"tags":["a"]},"createdAt":"2025-05-01"})",
     R"({"v":1,"data":{"id":"m1","owningScope":"team","scopeId":4,"status":"archived",)"
     R"("metadata":{"tags":["a"]},"key":"k","content":"c","createdAt":"2025-05-01"}})"},
    {&cs::MemoriesData, R"({"memories":[],"facets":{"tags":{"a":1}}})",
     R"({"v":1,"data":{"memories":[],"facets":{"tags":{"a":1}}}})"},
    {&cs::SkillItem,
     R"({"id":"s","owningScope":"system","scopeId":null,"slug":"deploy","enabled":false,)"
     R"("status":"disabled"})",
     R"({"v":1,"data":{"id":"s","owningScope":"system","scopeId":null,"status":"disabled",)"
     R"("metadata":{},"slug":"deploy","content":"","enabled":false}})"},
    {&cs::SkillsData,
     R"({"skills":[{"id":"s","owningScope":"project","scopeId":"9","slug":"t","content":"x",)"
     R"("path":"skills/t"}]})",
     R"({"v":1,"data":{"skills":[{"id":"s","owningScope":"project","scopeId":"9",)"
     R"("status":"active","metadata":{},"slug":"t","content":"x","enabled":true,)"
     R"("path":"skills/t"}]}})"},
    {&cs::ContextMutationData,
     R"({"primitive":"memory","operation":"archived","item":{"key":"k","status":"archived"}})",
     R"({"v":1,"data":{"primitive":"memory","operation":"archived",)"
     R"("item":{"key":"k","status":"archived"}}})"},
};

const DocumentCase DOC_CASES[] = {
    {&cs::SpecListData, R"({"available":false,"reason":"no_project"})",
     R"({"v":1,"data":{"available":false,"specs":[],"reason":"no_project"}})"},
    {&cs::SpecListData,
     R"({"available":true,"specs":[{"domain":"billing","updated_at":"2025-03-01T00:00:00Z"},)"
     R"({"domain":"auth"}]})",
     R"({"v":1,"data":{"available":true,"specs":[{"domain":"billing",)"
     R"("updated_at":"2025-03-01T00:00:00Z"},{"domain":"auth","updated_at":null}],)"
     R"("reason":null}})"},
    {&cs::SpecShowData, R"({"available":false,"domain":"billing","reason":"not_found"})",
     R"({"v":1,"data":{"available":false,"domain":"billing","content":null,"updated_at":null,)"
     R"("reason":"not_found"}})"},
    {&cs::SpecShowData,
     "{\"available\":true,\"domain\":\"caf\xc3\xa9\",\"content\":\"# \xe2\x82\xac\\n\\t"
     "\xf0\x9f\x9a\x80 \\u0001 / \\\\\"}",
     R"({"v":1,"data":{"available":true,"domain":"caf\u00e9",)"
     R"("content":"# \u20ac\n\t\ud83d\ude80 \u0001 / \\","updated_at":null,"reason":null}})"},
    {&cs::CanonicalDocData, R"({"available":true,"name":"README","content":"# T\r\n"})",
     R"({"v":1,"data":{"available":true,"name":"README","content":"# T\r\n",)"
     R"("updated_at":null,"reason":null}})"},
};

// Coordinates and sizes are floats, so the integer 3 prints as 3.0 and the text "120" as 120.0.
// Small and large values switch to an exponent of at least two digits: 1e-7 becomes 1e-07 and 1e16
// becomes 1e+16. The value 123456789.125 has an exact binary form and must come through with every
// digit. An element without a position or dimensions prints null for them rather than zeros, an
// empty step is valid and prints three nulls, and a flow without steps prints an empty list.
const DocumentCase DIAGRAM_CASES[] = {
    {&cs::DiagramPosition, R"({"x":3,"y":4})", R"({"v":1,"data":{"x":3.0,"y":4.0}})"},
    {&cs::DiagramDimensions, R"({"width":0.1,"height":1e-7})",
     R"({"v":1,"data":{"width":0.1,"height":1e-07}})"},
    {&cs::DiagramDimensions, R"({"width":1e16,"height":"123456789.125"})",
     R"({"v":1,"data":{"width":1e+16,"height":123456789.125}})"},
    {&cs::DiagramData, R"({"available":false,"mode":"architecture","reason":"no_analysis"})",
     R"({"v":1,"data":{"available":false,"mode":"architecture","geometry_available":false,)"
     R"("elements":[],"connections":[],"flows":[],"reason":"no_analysis"}})"},
    {&cs::DiagramData,
     R"({"available":true,"mode":"data-flow","geometry_available":true,)"
     R"("elements":[{"slug":"api","name":"API","type":"service","position":{"x":10,"y":-2.5},)"
     R"("dimensions":{"width":"120","height":80.0},"is_boundary":"true"},{"slug":"db",)"
     R"("parent":"api"}],"connections":[{"source":"api","target":"db","type":"sql"}],)"
     R"("flows":[{"name":"checkout","steps":[{"element":"api","raw_element":"API",)"
     R"("description":"charge"},{}]},{"name":"empty"}]})",
     R"({"v":1,"data":{"available":true,"mode":"data-flow","geometry_available":true,)"
     R"("elements":[{"slug":"api","name":"API","type":"service","position":{"x":10.0,)"
     R"("y":-2.5},"dimensions":{"width":120.0,"height":80.0},"parent":null,"is_boundary":true},)"
     R"({"slug":"db","name":null,"type":null,"position":null,"dimensions":null,"parent":"api",)"
     R"("is_boundary":false}],"connections":[{"source":"api","target":"db","type":"sql",)"
     R"("protocol":null}],"flows":[{"name":"checkout","steps":[{"element":"api",)"
     R"("raw_element":"API","description":"charge"},{"element":null,"raw_element":null,)"
     R"("description":null}]},{"name":"empty","steps":[]}],"reason":null}})"},
    {&cs::DiagramElement, R"({"slug":"s","is_boundary":0})",
     R"({"v":1,"data":{"slug":"s","name":null,"type":null,"position":null,"dimensions":null,)"
     R"("parent":null,"is_boundary":false}})"},
    {&cs::DiagramConnection, R"({"source":"a","target":"b","type":"http","protocol":"REST"})",
     R"({"v":1,"data":{"source":"a","target":"b","type":"http","protocol":"REST"}})"},
    {&cs::DiagramFlowStep, R"({})",
     R"({"v":1,"data":{"element":null,"raw_element":null,"description":null}})"},
    {&cs::DiagramFlow, R"({"name":"f"})", R"({"v":1,"data":{"name":"f","steps":[]}})"},
};

// The parameter is a whole table and not a single row, so each instantiation below yields one test
// that walks its table.
class CockpitModels : public ::testing::TestWithParam<std::span<const DocumentCase>> {};

// The one table of an instantiation.
std::string table_name(const ::testing::TestParamInfo<std::span<const DocumentCase>>&) {
    // gtest requires names to be unique within an instantiation. A constant is enough only while
    // each one passes a single table; a second value would need a name of its own.
    return "table";
}

// Each row is checked in three ways: its printed line against the table, the record rebuilt from
// that line against the first record, and the line as seen by a second JSON reader. The checks
// inside the loop are EXPECTs, so a bad row does not hide the ones after it, and its line still
// goes to the second reader.
TEST_P(CockpitModels, PrintExactLinesThatReadBackEqual) {
    std::vector<std::string> lines;
    for (const DocumentCase& c : GetParam()) {
        SCOPED_TRACE(std::string(c.spec->name) + " " + c.input);
        const cs::Model record = record_of(*c.spec, c.input);
        const std::string line = cs::detail::document_line(record);
        EXPECT_EQ(line, c.line);
        // The cockpit's side: the printed data builds an equal record.
        const auto parsed = cs::Json::parse(line);
        // The version sits beside the data and not inside it, so it is checked apart from the
        // rebuilt record.
        EXPECT_EQ(parsed.at("v"), cs::CONTRACT_VERSION);
        // Rebuilding works because the printed keys are accepted as input and converting a second
        // time changes nothing. A sorted list sorts to itself, a filled-in default reads back as a
        // given value, and the 7 made from "7" is already an integer. A conversion that altered
        // its own output would fail here even if the printed line matched the table.
        EXPECT_EQ((*c.spec)(parsed.at("data")), record);
        lines.push_back(line);
    }
    // The lines are handed over together after the loop, so the second reader is called once per
    // table instead of once per row.
    korvid::testing::expect_python_reads_back(lines, korvid::testing::OracleForm::Compact);
}

// The span is built explicitly so that the row count comes from the array type and need not be
// kept by hand. It is only a view, which works because the tables have static storage and outlive
// the tests. A new table needs its own instantiation with a distinct prefix, or its rows are not
// run.
INSTANTIATE_TEST_SUITE_P(Sessions, CockpitModels,
                         ::testing::Values(std::span<const DocumentCase>(SESSION_CASES)),
                         table_name);
INSTANTIATE_TEST_SUITE_P(State, CockpitModels,
                         ::testing::Values(std::span<const DocumentCase>(STATE_CASES)), table_name);
INSTANTIATE_TEST_SUITE_P(Projects, CockpitModels,
                         ::testing::Values(std::span<const DocumentCase>(PROJECT_CASES)),
                         table_name);
INSTANTIATE_TEST_SUITE_P(Context, CockpitModels,
                         ::testing::Values(std::span<const DocumentCase>(CONTEXT_CASES)),
                         table_name);
INSTANTIATE_TEST_SUITE_P(Docs, CockpitModels,
                         ::testing::Values(std::span<const DocumentCase>(DOC_CASES)), table_name);
INSTANTIATE_TEST_SUITE_P(Diagram, CockpitModels,
                         ::testing::Values(std::span<const DocumentCase>(DIAGRAM_CASES)),
                         table_name);

// The fields each model cannot be built without, by JSON key.
struct RequiredCase {
    const cs::ModelSpec* spec;
    // Compared as a sequence, so the keys must stand in the order in which the model declares its
    // fields. JSON keys are used, hence owningScope and not owning_scope.
    std::vector<std::string> keys;
};

// Required means that the key must be present, not that its value may not be null: project_id of
// ProjectShowData is listed although null is accepted for it. Three models have an empty list and
// can be built from an empty mapping. ConnectedInfo, SpecSummary and Workspace have rows here
// although the document tables print them only inside other records. For the owned items, the
// shared id and owningScope come before the keys of the specific kind.
const RequiredCase REQUIRED_CASES[] = {
    {&cs::Session, {"slug", "chain_verified"}},
    {&cs::SessionListData, {"sessions"}},
    {&cs::ProcessLedger, {"records", "chain_verified"}},
    {&cs::ProcessData, {"has_ledger"}},
    {&cs::SessionShowData, {"available"}},
    {&cs::ImpactData, {"affected_elements", "applicable_rules", "unmapped_files", "has_map"}},
    {&cs::ProjectSummary, {"id"}},
    {&cs::ProjectListData, {"projects"}},
    {&cs::ProjectShowData, {"project_id", "api_url"}},
    {&cs::ProjectMetadataData, {"project_id"}},
    {&cs::PersonalCounts, {}},
    {&cs::ConnectedInfo, {}},
    {&cs::ContextStatusData, {"mode", "personal_counts"}},
    {&cs::ContextOwnedItem, {"id", "owningScope"}},
    {&cs::RuleItem, {"id", "owningScope", "ruleType", "name"}},
    {&cs::RulesData, {"rules"}},
    {&cs::MemoryItem, {"id", "owningScope", "key"}},
    {&cs::MemoriesData, {"memories"}},
    {&cs::SkillItem, {"id", "owningScope", "slug"}},
    {&cs::SkillsData, {"skills"}},
    {&cs::ContextMutationData, {"primitive", "operation", "item"}},
    {&cs::SpecSummary, {"domain"}},
    {&cs::SpecListData, {"available"}},
    {&cs::SpecShowData, {"available", "domain"}},
    {&cs::CanonicalDocData, {"available", "name"}},
    {&cs::StateCategoryData, {"available", "category"}},
    {&cs::DiagramPosition, {"x", "y"}},
    {&cs::DiagramDimensions, {"width", "height"}},
    {&cs::DiagramElement, {"slug"}},
    {&cs::DiagramConnection, {"source", "target", "type"}},
    {&cs::DiagramFlowStep, {}},
    {&cs::DiagramFlow, {"name"}},
    {&cs::DiagramData, {"available", "mode"}},
    {&cs::Workspace, {"path"}},
    {&cs::WorkspaceListData, {"workspaces"}},
};

TEST(CockpitModelSet, ThirtyFiveModelsEachWithItsRequiredFields) {
    // Specs are told apart by address, so a model listed twice counts once and the size check
    // below fails.
    std::set<const cs::ModelSpec*> listed;
    for (const auto& c : REQUIRED_CASES) {
        listed.insert(c.spec);
        std::vector<std::string> missing;
        try {
            // An empty mapping makes each required field report itself. A model without required
            // fields builds without throwing, which leaves the missing list empty and equal to its
            // empty row.
            static_cast<void>((*c.spec)(cs::Json::object()));
        } catch (const cs::ValidationError& e) {
            for (const auto& issue : e.issues()) {
                // With no values given there is nothing to convert, so absence is the one problem
                // that may be reported. Any other text would mean that a default or a validator
                // had failed on its own.
                EXPECT_EQ(issue.problem, "field required") << c.spec->name;
                missing.push_back(issue.location);
            }
        }
        EXPECT_EQ(missing, c.keys) << c.spec->name;
    }
    // Both counts are fixed, so adding or removing a model means changing its row above and these
    // two numbers together.
    EXPECT_EQ(listed.size(), 35u);
    EXPECT_EQ(std::size(cs::detail::ALL_MODELS), 35u);
    // Equal counts alone would not show that the two lists name the same models. This loop finds a
    // registered model without a row here, for example when one was swapped for another and the
    // totals stayed at 35.
    for (const cs::ModelSpec* spec : cs::detail::ALL_MODELS)
        EXPECT_TRUE(listed.count(spec)) << spec->name;
}

} // namespace
