#pragma once
// The HTTP layer to the hosted service: the only place that sends HTTP. Include this umbrella;
// each family lives in its own header.
//
//   api/frame        constants, network budget, headers, path checks, CondResponse
//   api/errors       CrewgateError, SystemAmbiguityError, the mapping of refusals
//   api/requests     get_json, post_json, delete_json, post_json_unauthenticated,
//                         conditional_get
//   api/conditional  declarative artifacts and the specs batch, by entity tag
//   api/account      key verification, listings, project metadata
//   api/context      the project context and its systems
//   api/memories     project and scoped memories
//   api/queries      project context queries
//   api/projects     project resolution, creation, public catalogue
//   api/scoped       scoped rules and skills
//   api/specs        domain specs, change specs and their deltas
//   api/history      attestations, change history, findings
//   api/bootstrap    the bootstrap session of a project

#include "korvid/protocol/api/account.hpp"
#include "korvid/protocol/api/bootstrap.hpp"
#include "korvid/protocol/api/conditional.hpp"
#include "korvid/protocol/api/context.hpp"
#include "korvid/protocol/api/errors.hpp"
#include "korvid/protocol/api/frame.hpp"
#include "korvid/protocol/api/history.hpp"
#include "korvid/protocol/api/memories.hpp"
#include "korvid/protocol/api/projects.hpp"
#include "korvid/protocol/api/queries.hpp"
#include "korvid/protocol/api/requests.hpp"
#include "korvid/protocol/api/scoped.hpp"
#include "korvid/protocol/api/specs.hpp"
