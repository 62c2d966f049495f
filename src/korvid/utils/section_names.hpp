#pragma once
// The canonical names of the top-level sections of a project's architecture state (the
// committed `.korvidstate` and the cached `korvidstate.yaml`).
//
// A record section maps entry keys (slugs) to entries; `data_model` is not one: its key
// "entities" holds the record mapping of the data model.

#include <array>
#include <string_view>

namespace korvid::section_names {

inline constexpr std::string_view ARCHITECTURE = "architecture";
inline constexpr std::string_view DATA_MODEL = "data_model";
inline constexpr std::string_view DATA_FLOWS = "data_flows";
inline constexpr std::string_view CAPABILITIES = "capabilities";
inline constexpr std::string_view TECH_STACK = "tech_stack";
inline constexpr std::string_view SURFACE_AREA = "surface_area";
inline constexpr std::string_view EXTERNAL_SERVICES = "external_services";

// The record sections, in the order a state diff lists them.
inline constexpr std::array<std::string_view, 6> RECORD_SECTIONS = {
    ARCHITECTURE, DATA_FLOWS, CAPABILITIES, TECH_STACK, SURFACE_AREA, EXTERNAL_SERVICES};

// Every section, the data model second.
inline constexpr std::array<std::string_view, 7> ALL_STATE_SECTIONS = {
    ARCHITECTURE, DATA_MODEL,   DATA_FLOWS,       CAPABILITIES,
    TECH_STACK,   SURFACE_AREA, EXTERNAL_SERVICES};

} // namespace korvid::section_names
