#pragma once
// project_sync: the sync orchestration over the commit record (services/commit_record). The
// repository's project found or created from its origin remote (project_sync/resolve); the
// context cache refreshed in one pass (project_sync/refresh and its `_specs`, `_rules`,
// `_caches`, `_workspace` files); the platform skills installed and skills distributed to the
// agents (project_sync/skills); the offline session summary (project_sync/summary); whether the
// cached rule count can be trusted (services/rules_cache); the opt-in debug log of failed
// refreshes (project_sync/debug_log); one whole sync for callers other than the command line
// (project_sync/full_sync).
//
// Naming follows commit_record's: public operations in `korvid::project_sync`, the ones only the
// module's own files and tests call in `korvid::project_sync::detail`.

#include "korvid/services/project_sync/debug_log.hpp"
#include "korvid/services/project_sync/full_sync.hpp"
#include "korvid/services/project_sync/refresh.hpp"
#include "korvid/services/project_sync/resolve.hpp"
#include "korvid/services/project_sync/skills.hpp"
#include "korvid/services/project_sync/summary.hpp"
#include "korvid/services/rules_cache.hpp"
#include "korvid/support/log.hpp"

namespace korvid::project_sync {

// The module's logger, which its files share. Its name leaves the program (diagnostics are
// filtered on it), so it stays as it is when the module's files are renamed.
[[nodiscard]] const log::Logger& logger();

} // namespace korvid::project_sync
