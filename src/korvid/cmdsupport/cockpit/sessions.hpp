/*
 * Declares the field tables and specs that build() applies to a session listing, to one change's
 * process section and to the detailed view of one session. The listing nests session records, and
 * the process model nests a ledger record. The detailed view does not nest the process model: it
 * takes that section as a free-form mapping.
 */
#pragma once
// Cockpit models of in-flight sessions and the process section of a change.

#include "korvid/cmdsupport/cockpit/model.hpp"

namespace korvid::cockpit {

inline constexpr Field SESSION_FIELDS[] = {
    field("slug", STRING),
    field("agent", optional(STRING), Fallback::Null),
    field("session_id", optional(STRING), Fallback::Null),
    field("head", optional(STRING), Fallback::Null),
    field("chain_verified", BOOLEAN),
    field("updated_at", optional(STRING), Fallback::Null),
};
// One in-flight change that has a process ledger.
inline constexpr ModelSpec Session{"Session", SESSION_FIELDS};

inline constexpr Type SESSION_RECORD = record(Session);
inline constexpr Field SESSION_LIST_DATA_FIELDS[] = {
    field("sessions", list_of(SESSION_RECORD)),
};
inline constexpr ModelSpec SessionListData{"SessionListData", SESSION_LIST_DATA_FIELDS};

// A ledger that is given must carry records and chain_verified; inside ProcessData, one without
// its count is refused under the path ledger.records.
inline constexpr Field PROCESS_LEDGER_FIELDS[] = {
    field("records", INTEGER),
    field("head", optional(STRING), Fallback::Null),
    field("chain_verified", BOOLEAN),
};
inline constexpr ModelSpec ProcessLedger{"ProcessLedger", PROCESS_LEDGER_FIELDS};

// has_ledger is not checked against ledger: {"has_ledger": true} builds with ledger null. Missing
// milestones become an empty list but missing tests become null, so readers must handle both
// forms.
inline constexpr Field PROCESS_DATA_FIELDS[] = {
    field("has_ledger", BOOLEAN),
    field("tier", optional(STRING), Fallback::Null),
    field("slug", optional(STRING), Fallback::Null),
    field("ledger", optional(record(ProcessLedger)), Fallback::Null),
    field("milestones", list_of(MAPPING), Fallback::EmptyList),
    field("review_rounds", optional(INTEGER), Fallback::Null),
    field("tests", optional(list_of(MAPPING)), Fallback::Null),
    field("spec", optional(MAPPING), Fallback::Null),
};
// The process section of one change; the section's other keys are dropped.
inline constexpr ModelSpec ProcessData{"ProcessData", PROCESS_DATA_FIELDS};

// process is a plain mapping here, so its content is not checked against PROCESS_DATA_FIELDS, and
// keys that ProcessData would drop survive.
inline constexpr Field SESSION_SHOW_DATA_FIELDS[] = {
    field("available", BOOLEAN),
    field("agent", optional(STRING), Fallback::Null),
    field("session_id", optional(STRING), Fallback::Null),
    field("session_source", optional(STRING), Fallback::Null),
    field("facts", optional(MAPPING), Fallback::Null),
    field("process", optional(MAPPING), Fallback::Null),
    field("shipped", list_of(MAPPING), Fallback::EmptyList),
    field("impact", optional(MAPPING), Fallback::Null),
    field("reason", optional(STRING), Fallback::Null),
};
// Everything the cockpit shows for one live agent session.
inline constexpr ModelSpec SessionShowData{"SessionShowData", SESSION_SHOW_DATA_FIELDS};

} // namespace korvid::cockpit
