// `korvid diagram show MODE --json`: the cached diagram geometry for the cockpit's canvas.

#include "korvid/commands/diagram.hpp"

#include "korvid/platform/repo/repo.hpp"
#include "korvid/services/context_cache/context_cache.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/json/member.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

namespace korvid::diagram {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

constexpr std::string_view GROUP_HELP = "Show diagram geometry projections.\n"
                                        "\n"
                                        "\b\n"
                                        "Examples:\n"
                                        "    korvid diagram show architecture --json\n"
                                        "    korvid diagram show data-flow --json\n";

constexpr std::string_view SHOW_HELP =
    "Display the graph for MODE (architecture or data-flow).\n"
    "\n"
    "Currently JSON-only (--json is required) — this command exists to feed\n"
    "the desktop cockpit's diagram canvas, which is the sole consumer.\n";

// A mapping member, or the empty mapping when it is falsy or of another type.
Json mapping_of(const Json& object, std::string_view key) {
    const Json* value = json::find_member(object, key);
    return value && value->is_object() ? *value : Json::object();
}

// The items of a list member; a mapping or text in its place holds no mappings to use.
std::vector<Json> mappings_in(const Json& object, std::string_view key) {
    // Items that are not mappings are dropped one by one, so a single malformed entry does not
    // cost the rest of the list.
    std::vector<Json> items;
    const Json* value = json::find_member(object, key);
    if (value && value->is_array())
        for (const Json& item : *value)
            if (item.is_object())
                items.push_back(item);
    return items;
}

// A text member, or null when absent or not text.
Json text_or_null(const Json& object, std::string_view key) {
    const Json* value = json::find_member(object, key);
    return value && value->is_string() ? *value : Json(nullptr);
}

// A text member, or the empty text when absent or not text.
Json text_or_empty(const Json& object, std::string_view key) {
    const Json* value = json::find_member(object, key);
    return value && value->is_string() ? *value : Json("");
}

// {first, second} from a mapping that holds both as numbers, else null.
Json pair_of(const Json& element, std::string_view key, const char* first, const char* second) {
    const Json* value = json::find_member(element, key);
    if (!value || !value->is_object())
        return nullptr;
    // Both halves must be numbers or the whole pair is null: x 10 with y 4 gives 10.0 and 4.0,
    // while x 10 with y "4" gives null. Text is not converted, and integers become doubles.
    const Json* a = json::find_member(*value, first);
    const Json* b = json::find_member(*value, second);
    if (!a || !b || !a->is_number() || !b->is_number())
        return nullptr;
    return Json{{first, a->get<double>()}, {second, b->get<double>()}};
}

// The slug is the key the element was stored under, not a member of its body. The other members
// are all set, with null for what is missing or has the wrong type, so the model gets the same
// keys for every element.
Json element_of(const std::string& slug, const Json& element) {
    Json input = Json::object();
    input["slug"] = slug;
    input["name"] = text_or_null(element, "name");
    input["type"] = text_or_null(element, "type");
    input["position"] = pair_of(element, "position", "x", "y");
    input["dimensions"] = pair_of(element, "dimensions", "width", "height");
    input["parent"] = text_or_null(element, "parent");
    input["is_boundary"] = json::present(element, "is_boundary") != nullptr;
    return input;
}

// The two ends and the type fall back to empty text, while a missing protocol is null, so a
// connection with incomplete data is still listed.
Json connection_of(const Json& connection) {
    return Json{{"source", text_or_empty(connection, "source")},
                {"target", text_or_empty(connection, "target")},
                {"type", text_or_empty(connection, "type")},
                {"protocol", text_or_null(connection, "protocol")}};
}

// Steps name their element as free text, and the diagram's index maps that text to a slug. With
// "Orders DB" indexed as "orders-db", a step gets element "orders-db" and raw_element "Orders DB";
// a name without an entry gets a null element but keeps its raw text. Flow data that is not an
// object, such as the null that show passes for another mode, gives an empty list.
Json flows_of(const Json& diagram, const Json& data_flows) {
    Json flows = Json::array();
    if (!data_flows.is_object())
        return flows;
    const Json index = mapping_of(diagram, "data_flow_element_index");
    for (const auto& [name, flow] : data_flows.items()) {
        if (!flow.is_object())
            continue;
        Json steps = Json::array();
        for (const Json& step : mappings_in(flow, "steps")) {
            const Json raw = text_or_null(step, "element");
            // The type test guards get, which throws on the null that stands for a missing element
            // name.
            const Json resolved =
                raw.is_string() ? text_or_null(index, raw.get<std::string>()) : Json(nullptr);
            steps.push_back(Json{{"element", resolved},
                                 {"raw_element", raw},
                                 {"description", text_or_null(step, "description")}});
        }
        flows.push_back(Json{{"name", name}, {"steps", std::move(steps)}});
    }
    return flows;
}

} // namespace

// Works on its arguments alone, with no cache access, and does not validate the mode: anything but
// "data-flow" gets an empty flow list.
cockpit::Model build_diagram(std::string_view mode, const Json& diagram, const Json& data_flows) {
    const Json metadata = mapping_of(diagram, "metadata");
    // The flag sets geometry_available and reason but filters nothing, so elements and connections
    // are listed even when geometry is unavailable.
    const bool geometry = json::present(metadata, "geometry_available") != nullptr;
    Json elements = Json::array();
    // items() refers to the object it is called on, so the mapping is kept in a local that
    // outlives the loop.
    const Json cached_elements = mapping_of(diagram, "elements");
    for (const auto& [slug, element] : cached_elements.items())
        if (element.is_object())
            elements.push_back(element_of(slug, element));
    Json connections = Json::array();
    for (const Json& connection : mappings_in(diagram, "connections"))
        connections.push_back(connection_of(connection));
    return cockpit::DiagramData(
        Json{{"available", true},
             {"mode", mode},
             {"geometry_available", geometry},
             {"elements", std::move(elements)},
             {"connections", std::move(connections)},
             {"flows", mode == "data-flow" ? flows_of(diagram, data_flows) : Json::array()},
             {"reason", geometry ? Json(nullptr) : Json("geometry_unavailable")}});
}

void show(std::string_view mode, bool as_json) {
    // The flag is checked before the repository is looked up, so a wrong call fails without
    // touching the cache.
    if (!as_json)
        throw UsageError("korvid diagram show currently requires --json.");
    const stdfs::path root = repo::get_repo_root();
    auto diagram = context_cache::read_diagram(root);
    // Hydration is tried only after a first read finds nothing, and the second read only if
    // hydration reports success. If there is still no diagram, the command emits a record with
    // available false and returns normally, so its consumer gets JSON here too.
    if (!diagram && context_cache::hydrate_declarative_cache(root, "korviddiagram"))
        diagram = context_cache::read_diagram(root);
    if (!diagram) {
        cockpit::emit(cockpit::DiagramData(
            Json{{"available", false}, {"mode", mode}, {"reason", "no_analysis"}}));
        return;
    }
    // Stays null for architecture, which spares that mode the state read.
    Json data_flows;
    if (mode == "data-flow") {
        auto state = context_cache::read_state_category(root, "data_flows");
        // The test is whether the cache exists, not whether it holds flows, so a present but empty
        // category is taken as the answer and not hydrated again.
        if (!state.cache_present && context_cache::hydrate_declarative_cache(root, "korvidstate"))
            state = context_cache::read_state_category(root, "data_flows");
        data_flows = std::move(state.data);
    }
    cockpit::emit(build_diagram(mode, *diagram, data_flows));
}

void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("diagram", std::string(GROUP_HELP));
    group->require_subcommand(1, 1);
    CLI::App* cmd = group->add_subcommand("show", std::string(SHOW_HELP));
    // Both values are shared with the callback because CLI11 fills them after this function
    // returns. The IsMember check rejects any other mode during parsing, so show receives one of
    // the two names from the command line.
    auto mode = std::make_shared<std::string>();
    auto as_json = std::make_shared<bool>(false);
    cmd->add_option("mode", *mode)->required()->check(CLI::IsMember({"architecture", "data-flow"}));
    cmd->add_flag("--json", *as_json, "Emit the versioned diagram contract (for tooling).");
    cmd->callback([mode, as_json] { show(*mode, *as_json); });
}

} // namespace korvid::diagram
