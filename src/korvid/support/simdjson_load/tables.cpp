// The program's copies of the constant tables simdjson's header reads from its library
// (number parsing, the characters that may follow a literal, and the error messages, whose
// texts stay in the library, which is never closed). A program linked against the
// library gets them by a copy the dynamic loader makes at start; a program that opens the
// library on first use makes that copy itself, once, when it opens it.
//
// This file must not include simdjson's header: the header declares the tables const, and
// these definitions are written once, before the first parse reads them.

#include "korvid/support/simdjson_load/simdjson_load.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cstdint>
#include <cstring>

namespace simdjson::internal {

// Sizes as the header the program was built with has them (checked against the library).
bool structural_or_whitespace_negated[256];
double power_of_ten[23];
uint64_t power_of_five_128[1302];
korvid::simdjson_load::detail::ErrorCodeRow
    error_codes[korvid::simdjson_load::detail::ERROR_CODE_COUNT];

} // namespace simdjson::internal

namespace korvid::simdjson_load::detail {

namespace {

bool copy_table(void* library, const char* name, void* into, std::size_t size) {
    void* from = dlsym(library, name);
    if (!from)
        return false;
    Dl_info info;
    void* entry = nullptr;
    if (!dladdr1(from, &info, &entry, RTLD_DL_SYMENT) || !entry ||
        static_cast<const ElfW(Sym)*>(entry)->st_size != size)
        return false;
    std::memcpy(into, from, size);
    return true;
}

} // namespace

bool fill_tables(void* library) {
    using namespace simdjson::internal;
    return copy_table(library, "_ZN8simdjson8internal32structural_or_whitespace_negatedE",
                      structural_or_whitespace_negated, sizeof structural_or_whitespace_negated) &&
           copy_table(library, "_ZN8simdjson8internal12power_of_tenE", power_of_ten,
                      sizeof power_of_ten) &&
           copy_table(library, "_ZN8simdjson8internal17power_of_five_128E", power_of_five_128,
                      sizeof power_of_five_128) &&
           copy_table(library, "_ZN8simdjson8internal11error_codesE", error_codes,
                      sizeof error_codes);
}

} // namespace korvid::simdjson_load::detail
