#pragma once
// syncrelay: the sync orchestration over the commit record (services/recordrelay). The
// repository's project found or created from its origin remote (syncrelay_resolve); the
// context cache refreshed in one pass (syncrelay_refresh and its `_specs`, `_rules`,
// `_caches`, `_workspace` files); the platform skills installed and skills distributed to the
// agents (syncrelay_skills); the offline session summary (syncrelay_summary); whether the
// cached rule count can be trusted (syncrelay_trust); the opt-in debug log of failed
// refreshes (syncrelay_debuglog); one whole sync for callers other than the command line
// (syncrelay_fullsync).
//
// Naming follows recordrelay's: public operations in `korvid::syncrelay`, the ones only the
// module's own files and tests call in `korvid::syncrelay::detail`.

#include "korvid/services/syncrelay_debuglog.hpp"
#include "korvid/services/syncrelay_fullsync.hpp"
#include "korvid/services/syncrelay_refresh.hpp"
#include "korvid/services/syncrelay_resolve.hpp"
#include "korvid/services/syncrelay_skills.hpp"
#include "korvid/services/syncrelay_summary.hpp"
#include "korvid/services/syncrelay_trust.hpp"
