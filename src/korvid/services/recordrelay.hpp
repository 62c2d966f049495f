#pragma once
// recordrelay: the commit record. The attestation log, its archive and upload, and the capture
// of commits into them (one record per commit sha); the sync orchestration that drives them
// is its own module, services/syncrelay.
//
// Files by job: records and constants (recordrelay_records), git access (recordrelay_git),
// the log reader and writers (recordrelay_log), the upload (recordrelay_upload), the pending
// attestation pipeline and enrichment (recordrelay_pending), the commit matcher
// (recordrelay_match), the archive and ledger segment (recordrelay_archive), commit capture,
// attach and backfill (recordrelay_capture), the catch-up walk (recordrelay_catchup).
//
// Naming: the module's public operations live in `korvid::recordrelay`. Operations that
// other files of the module (or tests) call but no other module should live in
// `korvid::recordrelay::detail` (`detail::log_attestation`, `detail::append_log_entry`, ...);
// internal constants likewise (`detail::GIT_EMPTY_TREE_SHA`). An operation with optional
// settings takes a small options struct named after it (`CaptureOptions`,
// `LogAttestationOptions`, ...), built with designated initialisers at the call site.
// Mappings are `json::Json` (insertion-ordered); absent values are `std::optional`.
// Operations that never fail answer their fallback instead of throwing.

#include "korvid/services/recordrelay_archive.hpp"
#include "korvid/services/recordrelay_capture.hpp"
#include "korvid/services/recordrelay_catchup.hpp"
#include "korvid/services/recordrelay_git.hpp"
#include "korvid/services/recordrelay_log.hpp"
#include "korvid/services/recordrelay_match.hpp"
#include "korvid/services/recordrelay_pending.hpp"
#include "korvid/services/recordrelay_records.hpp"
#include "korvid/services/recordrelay_upload.hpp"
