#pragma once
// commit_record: the commit record. The attestation log, its archive and upload, and the capture
// of commits into them (one record per commit sha); the sync orchestration that drives them
// is its own module, services/project_sync.
//
// Files by job: records and constants (commit_record/records), git access (commit_record/git),
// the log reader and writers (commit_record/log), the upload (commit_record/upload), the pending
// attestation pipeline and enrichment (commit_record/pending), the commit matcher
// (commit_record/match), the archive and ledger segment (commit_record/archive), commit capture,
// attach and backfill (commit_record/capture), the catch-up walk (commit_record/catchup), the
// notes of commits whose record did not complete (commit_record/unrecorded), the sessions the
// scans claim (commit_record/claims), this checkout's set-up (commit_record/set_up), the
// checkout's own copies (commit_record/unsent) and whether a record can be written at all
// (commit_record/record_path).
//
// Naming: the module's public operations live in `korvid::commit_record`. Operations that
// other files of the module (or tests) call but no other module should live in
// `korvid::commit_record::detail` (`detail::log_attestation`, `detail::append_log_entry`, ...);
// internal constants likewise (`detail::GIT_EMPTY_TREE_SHA`). An operation with optional
// settings takes a small options struct named after it (`CaptureOptions`,
// `LogAttestationOptions`, ...), built with designated initialisers at the call site.
// Mappings are `json::Json` (insertion-ordered); absent values are `std::optional`.
// Operations that never fail answer their fallback instead of throwing.

#include "korvid/services/commit_record/archive.hpp"
#include "korvid/services/commit_record/capture.hpp"
#include "korvid/services/commit_record/catchup.hpp"
#include "korvid/services/commit_record/claims.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/services/commit_record/match.hpp"
#include "korvid/services/commit_record/pending.hpp"
#include "korvid/services/commit_record/record_path.hpp"
#include "korvid/services/commit_record/records.hpp"
#include "korvid/services/commit_record/set_up.hpp"
#include "korvid/services/commit_record/unrecorded.hpp"
#include "korvid/services/commit_record/unsent.hpp"
#include "korvid/services/commit_record/upload.hpp"
