/*
 * Declares constant field tables and specs from which build() validates diagram JSON and fills in
 * defaults. Positions and dimensions nest in elements, steps nest in flows, and the last spec
 * gathers lists of elements, connections and flows. Specs and types refer to one another by
 * pointer, so a nested model is declared before the table that uses it. Links between elements are
 * plain strings, and no validator in these tables compares them with the listed slugs.
 */
#pragma once
// Cockpit models of diagram geometry: elements, connections and data flows.

#include "korvid/cmdsupport/cockpit/model.hpp"

namespace korvid::cockpit {

inline constexpr Field DIAGRAM_POSITION_FIELDS[] = {
    field("x", FLOAT),
    field("y", FLOAT),
};
inline constexpr ModelSpec DiagramPosition{"DiagramPosition", DIAGRAM_POSITION_FIELDS};

inline constexpr Field DIAGRAM_DIMENSIONS_FIELDS[] = {
    field("width", FLOAT),
    field("height", FLOAT),
};
inline constexpr ModelSpec DiagramDimensions{"DiagramDimensions", DIAGRAM_DIMENSIONS_FIELDS};

// Only the slug is required: {"slug": "api"} builds with is_boundary false and the other fields
// null, so a missing position stays distinct from one at 0, 0.
inline constexpr Field DIAGRAM_ELEMENT_FIELDS[] = {
    field("slug", STRING),
    field("name", optional(STRING), Fallback::Null),
    field("type", optional(STRING), Fallback::Null),
    field("position", optional(record(DiagramPosition)), Fallback::Null),
    field("dimensions", optional(record(DiagramDimensions)), Fallback::Null),
    field("parent", optional(STRING), Fallback::Null),
    field("is_boundary", BOOLEAN, Fallback::False),
};
inline constexpr ModelSpec DiagramElement{"DiagramElement", DIAGRAM_ELEMENT_FIELDS};

inline constexpr Field DIAGRAM_CONNECTION_FIELDS[] = {
    field("source", STRING),
    field("target", STRING),
    field("type", STRING),
    field("protocol", optional(STRING), Fallback::Null),
};
inline constexpr ModelSpec DiagramConnection{"DiagramConnection", DIAGRAM_CONNECTION_FIELDS};

inline constexpr Field DIAGRAM_FLOW_STEP_FIELDS[] = {
    field("element", optional(STRING), Fallback::Null),
    field("raw_element", optional(STRING), Fallback::Null),
    field("description", optional(STRING), Fallback::Null),
};
inline constexpr ModelSpec DiagramFlowStep{"DiagramFlowStep", DIAGRAM_FLOW_STEP_FIELDS};

// list_of keeps the address of its element type, so the record type needs a named constant that
// outlives the field table; a temporary would leave that pointer dangling.
inline constexpr Type DIAGRAM_FLOW_STEP_RECORD = record(DiagramFlowStep);
inline constexpr Field DIAGRAM_FLOW_FIELDS[] = {
    field("name", STRING),
    field("steps", list_of(DIAGRAM_FLOW_STEP_RECORD), Fallback::EmptyList),
};
inline constexpr ModelSpec DiagramFlow{"DiagramFlow", DIAGRAM_FLOW_FIELDS};

inline constexpr Type DIAGRAM_ELEMENT_RECORD = record(DiagramElement);
inline constexpr Type DIAGRAM_CONNECTION_RECORD = record(DiagramConnection);
inline constexpr Type DIAGRAM_FLOW_RECORD = record(DiagramFlow);
// Defaults apply only to a missing key. An explicit null goes to the type check instead, and the
// three list types are not nullable.
inline constexpr Field DIAGRAM_DATA_FIELDS[] = {
    field("available", BOOLEAN),
    field("mode", STRING),
    field("geometry_available", BOOLEAN, Fallback::False),
    field("elements", list_of(DIAGRAM_ELEMENT_RECORD), Fallback::EmptyList),
    field("connections", list_of(DIAGRAM_CONNECTION_RECORD), Fallback::EmptyList),
    field("flows", list_of(DIAGRAM_FLOW_RECORD), Fallback::EmptyList),
    field("reason", optional(STRING), Fallback::Null),
};
// The geometry of one diagram view.
inline constexpr ModelSpec DiagramData{"DiagramData", DIAGRAM_DATA_FIELDS};

} // namespace korvid::cockpit
