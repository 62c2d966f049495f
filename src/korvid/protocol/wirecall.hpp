#pragma once
// The HTTP layer to the hosted service: the only place that sends HTTP. Include this umbrella;
// each family lives in its own header.
//
//   wirecall_frame        constants, network budget, headers, path checks, CondResponse
//   wirecall_errors       CrewgateError, SystemAmbiguityError, the mapping of refusals
//   wirecall_requests     get_json, post_json, delete_json, post_json_unauthenticated,
//                         conditional_get
//   wirecall_conditional  declarative artifacts and the specs batch, by entity tag
//   wirecall_account      key verification, listings, project metadata
//   wirecall_context      the project context and its systems
//   wirecall_memories     project and scoped memories
//   wirecall_queries      project context queries
//   wirecall_projects     project resolution, creation, public catalogue
//   wirecall_scoped       scoped rules and skills
//   wirecall_specs        domain specs, change specs and their deltas
//   wirecall_history      attestations, change history, findings
//   wirecall_bootstrap    the bootstrap session of a project

#include "korvid/protocol/wirecall_account.hpp"
#include "korvid/protocol/wirecall_bootstrap.hpp"
#include "korvid/protocol/wirecall_conditional.hpp"
#include "korvid/protocol/wirecall_context.hpp"
#include "korvid/protocol/wirecall_errors.hpp"
#include "korvid/protocol/wirecall_frame.hpp"
#include "korvid/protocol/wirecall_history.hpp"
#include "korvid/protocol/wirecall_memories.hpp"
#include "korvid/protocol/wirecall_projects.hpp"
#include "korvid/protocol/wirecall_queries.hpp"
#include "korvid/protocol/wirecall_requests.hpp"
#include "korvid/protocol/wirecall_scoped.hpp"
#include "korvid/protocol/wirecall_specs.hpp"
