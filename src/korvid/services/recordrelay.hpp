#pragma once
// recordrelay: the attestation log, its archive and upload, and the capture of commits into
// them (one record per commit sha), beside the sync orchestration that drives them.
//
// Files by job: records and constants (recordrelay_records), git access (recordrelay_git),
// the log reader and writers (recordrelay_log), the upload (recordrelay_upload), the pending
// attestation pipeline and enrichment (recordrelay_pending), the commit matcher
// (recordrelay_match), the archive and ledger segment (recordrelay_archive), commit capture,
// attach and backfill (recordrelay_capture), the catch-up walk (recordrelay_catchup).
//
// Naming: the module's public operations live in `korvid::recordrelay` under their own
// names. Its internal operations that other files of the module (or tests) call live in
// `korvid::recordrelay::detail` under the same name without the leading underscore
// (`detail::log_attestation`, `detail::append_log_entry`, `detail::git`, ...); internal
// constants likewise (`detail::GIT_EMPTY_TREE_SHA`). Keyword arguments with defaults become a
// small options struct named after the operation (`CaptureOptions`, `LogAttestationOptions`,
// ...), built with designated initialisers at the call site. Mappings are `json::Json`
// (insertion-ordered); absent values are `std::optional`. Operations that never fail answer
// their fallback instead of throwing.

#include "korvid/services/recordrelay_archive.hpp"
#include "korvid/services/recordrelay_capture.hpp"
#include "korvid/services/recordrelay_catchup.hpp"
#include "korvid/services/recordrelay_debuglog.hpp"
#include "korvid/services/recordrelay_fullsync.hpp"
#include "korvid/services/recordrelay_git.hpp"
#include "korvid/services/recordrelay_log.hpp"
#include "korvid/services/recordrelay_match.hpp"
#include "korvid/services/recordrelay_pending.hpp"
#include "korvid/services/recordrelay_records.hpp"
#include "korvid/services/recordrelay_refresh.hpp"
#include "korvid/services/recordrelay_resolve.hpp"
#include "korvid/services/recordrelay_skills.hpp"
#include "korvid/services/recordrelay_summary.hpp"
#include "korvid/services/recordrelay_trust.hpp"
#include "korvid/services/recordrelay_upload.hpp"
