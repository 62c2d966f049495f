#pragma once
// libsimdjson opened on first use (see simdjson_load.cpp): what its two files share.

namespace korvid::simdjson_load::detail {

// The layout of the library's table of error messages (an error code and its message), and how
// many rows it has; simdjson_load.cpp checks both against simdjson's header.
struct ErrorCodeRow {
    int code;
    const char* message;
};
inline constexpr int ERROR_CODE_COUNT = 31;

// Copies the library's constant tables into the program's own, checking that each has the
// size the program was built with. False when a table is missing or its size differs.
bool fill_tables(void* library);

} // namespace korvid::simdjson_load::detail
