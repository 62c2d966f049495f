#include "korvid/utils/elem_key.hpp"

#include <gtest/gtest.h>

#include <string>

using korvid::elem_key::normalize_elemkey;
using Json = korvid::json::Json;

namespace {

struct Case {
    const char* type;
    Json payload;
    std::string expected;
};

void expect_ids(const std::vector<Case>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(normalize_elemkey(c.type, c.payload), c.expected)
            << c.type << " " << c.payload.dump();
}

} // namespace

TEST(Elemkey, IdsComeFromTheDescriptiveIdOrTheNameAsTheServiceDerivesThem) {
    expect_ids({
        {"element", {{"descriptiveId", " Auth.Service "}}, "Auth.Service"},
        {"element", {{"name", "User Profile / Settings 2.1"}}, "user-profile-settings-2-1"},
        {"element", {{"descriptiveId", "   "}, {"name", "Billing_Service"}}, "billingservice"},
        {"element", {{"descriptiveId", 42}, {"name", "Order  --  Queue"}}, "order-queue"},
        {"element", {{"name", "R&D / Ops"}}, "rd-ops"},
        {"element", Json::object(), "unnamed"},
        {"element", {{"name", std::string(79, 'a') + " b"}}, std::string(79, 'a') + "-"},
        {"connection",
         {{"sourceElementName", "Web App"}, {"targetElementName", "Auth.Service"}},
         "web-app::auth-service"},
        {"connection", {{"sourceElementName", "API Gateway"}}, "api-gateway::unnamed"},
        {"surface_entry",
         {{"identifier", "Users.List"}, {"method", "GET"}, {"path", "/x"}},
         "users-list"},
        {"surface_entry", {{"method", "GET"}, {"path", "/api/users/{id}"}}, "get-api-users-id"},
        {"surface_entry", {{"method", "GET"}}, "unnamed"},
        {"surface_entry", {{"method", "POST"}, {"name", "Create Order"}}, "create-order"},
        {"capability", {{"capability_id", "cap-1"}, {"capabilityId", "cap-2"}}, "cap-1"},
        {"capability", {{"capabilityId", " CAP-7 "}}, "CAP-7"},
        {"capability",
         {{"capabilityName", "Export Reports"}, {"name", "Billing"}},
         "export-reports"},
        {"data_flow", {{"name", "Café Orders"}}, "caf-orders"},
        {"external_service", {{"name", "  "}}, "unnamed"},
        {"tech_stack_entry", {{"slug", " PostgreSQL "}}, "PostgreSQL"},
        {"tech_stack_entry", {{"name", "Node.js"}}, "node-js"},
        {"rule", {{"name", "Anything"}}, "unnamed"},
    });
}

TEST(Elemkey, TypesMatchExactly) {
    const Json named = {{"name", "Orders"}, {"descriptiveId", "orders-svc"}};
    EXPECT_EQ(normalize_elemkey("element", named), "orders-svc");
    for (const char* type : {"Element", "element ", " element", "", "data-entity"})
        EXPECT_EQ(normalize_elemkey(type, named), "unnamed") << type;
    EXPECT_EQ(normalize_elemkey("data_entity", named), "orders");
}

TEST(Elemkey, ExplicitIdsAreOnlyTrimmed) {
    const std::string long_id = "  Svc_" + std::string(120, 'X') + ".v2/Thing\t";
    const std::string kept = "Svc_" + std::string(120, 'X') + ".v2/Thing";
    expect_ids({
        {"element", {{"descriptiveId", long_id}}, kept},
        {"capability", {{"capability_id", long_id}}, kept},
        {"capability", {{"capabilityId", long_id}}, kept},
        {"tech_stack_entry", {{"slug", long_id}}, kept},
        // Unicode white space around an id goes too.
        {"element", {{"descriptiveId", "\u00a0Auth\u2003"}}, "Auth"},
    });
}

TEST(Elemkey, UnusableFieldsFallThrough) {
    expect_ids({
        {"element", {{"descriptiveId", true}, {"name", "Cart"}}, "cart"},
        {"element", {{"descriptiveId", nullptr}, {"name", "Cart"}}, "cart"},
        {"element", {{"descriptiveId", Json::array({"x"})}, {"name", "Cart"}}, "cart"},
        {"element", {{"descriptiveId", ""}, {"name", "Cart"}}, "cart"},
        {"connection", Json::object(), "unnamed::unnamed"},
        {"connection", {{"sourceElementName", 1}, {"targetElementName", "\t"}}, "unnamed::unnamed"},
        {"surface_entry",
         {{"method", "GET"}, {"path", "  "}, {"name", "List Users"}},
         "list-users"},
        {"surface_entry", {{"path", "/v1/orders"}}, "v1-orders"},
        {"surface_entry", {{"identifier", " "}, {"path", "/v1/orders"}}, "v1-orders"},
        {"capability", {{"capability_id", " "}, {"capabilityId", "cap-9"}}, "cap-9"},
        {"capability",
         {{"capability_name", "Snake Name"}, {"capabilityName", "Camel"}},
         "snake-name"},
        {"capability", {{"name", "Billing"}}, "unnamed"},
        {"tech_stack_entry", {{"slug", 3}, {"name", "Go"}}, "go"},
        // A payload that is not an object has no usable fields.
        {"element", Json::array({"name", "x"}), "unnamed"},
        {"connection", "text", "unnamed::unnamed"},
    });
}

TEST(ElemkeySlug, ReducesToLowerCaseLettersDigitsAndSingleHyphens) {
    using korvid::elem_key::detail::slugify;
    const struct {
        std::optional<std::string> text;
        std::string expected;
    } cases[] = {
        {std::nullopt, "unnamed"},
        {"", "unnamed"},
        {"ÄÖÜ", "unnamed"},
        {"!!!???", "unnamed"},
        {"---Hello---World---", "hello-world"},
        {"a_b c", "ab-c"},
        {"  Mixed\tWhite\u00a0Space\u2028Runs  ", "mixed-white-space-runs"},
        {"v1.2/api", "v1-2-api"},
        {"a . - / b", "a-b"},
        {"x\u00e9y", "xy"},
        {"Ünïcödé 42", "ncd-42"},
        {"KELVIN \u212a", "kelvin-k"},
        {std::string(100, 'z'), std::string(80, 'z')},
        {"-" + std::string(90, 'q'), std::string(80, 'q')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(slugify(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt),
                  c.expected)
            << c.text.value_or("<absent>");
}

TEST(ElemkeySlug, ConnectionSidesAreCutSeparately) {
    const std::string long_name(120, 'n');
    const auto id = normalize_elemkey(
        "connection", {{"sourceElementName", long_name}, {"targetElementName", long_name}});
    EXPECT_EQ(id, std::string(80, 'n') + "::" + std::string(80, 'n'));
}
