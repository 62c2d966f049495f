#pragma once
// libsimdjson opened on first use (see simdjsonload.cpp): what its two files share.

namespace korvid::simdjsonload::detail {

// Copies the library's constant tables into the program's own, checking that each has the
// size the program was built with. False when a table is missing or its size differs.
bool fill_tables(void* library);

} // namespace korvid::simdjsonload::detail
