// libsimdjson, loaded the first time a store is scanned instead of at program start.
//
// korvid starts on every agent tool call and every commit, and only the paths that read the
// agents' big JSON-lines stores parse with simdjson. Debian ships simdjson as a shared library
// only, and that library needs the shared C++ runtime: linked normally, both are mapped and
// relocated at every start, and the program could not carry its own C++ runtime, which is what
// makes a start cheap. The parsing itself is compiled in from simdjson's header; the header
// calls into the library through four functions, which this file defines: each one forwards to
// the library opened with dlopen the first time one of them runs. It also reads four constant
// tables of the library; simdjson_load/tables.cpp holds the program's copies, filled from the
// library when it is opened. Every parse starts by asking for the active implementation, so the
// tables are filled before any parse reads them.
//
// The library keeps its objects to itself: what it allocates it frees through its own virtual
// destructors, and what crosses over are plain values and references, so it works beside a
// program that carries its own copy of the C++ runtime.

#include "korvid/support/simdjson_load/simdjson_load.hpp"

#include <simdjson.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

static_assert(simdjson::NUM_ERROR_CODES == korvid::simdjson_load::detail::ERROR_CODE_COUNT);
static_assert(sizeof(simdjson::internal::error_code_info) ==
              sizeof(korvid::simdjson_load::detail::ErrorCodeRow));

// The shared library of the libsimdjson package whose header the program was built with.
constexpr const char* LIBSIMDJSON_SONAME = KORVID_SIMDJSON_SONAME;

struct Api {
    simdjson::internal::atomic_ptr<const simdjson::implementation>& (*active_implementation)() =
        nullptr;
    bool (*validate_utf8)(const char*, size_t) noexcept = nullptr;
    double (*from_chars)(const char*) noexcept = nullptr;
    double (*from_chars_to)(const char*, const char*) noexcept = nullptr;
};

template <typename F> bool bind(void* library, const char* name, F& target) {
    target = reinterpret_cast<F>(dlsym(library, name));
    return target != nullptr;
}

// The parser cannot go on without its library, and the header's callers give no way to report
// that: a missing library is a broken installation, said once on stderr.
[[noreturn]] void cannot_load(const char* reason) {
    (void)std::fprintf(stderr, "Error: cannot load %s: %s\n", LIBSIMDJSON_SONAME,
                       reason ? reason : "missing symbols");
    (void)std::fflush(stderr);
    _exit(1);
}

Api load() {
    void* library = dlopen(LIBSIMDJSON_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        cannot_load(dlerror());
    Api api;
    const bool bound =
        bind(library, "_ZN8simdjson25get_active_implementationEv", api.active_implementation) &&
        bind(library, "_ZN8simdjson13validate_utf8EPKcm", api.validate_utf8) &&
        bind(library, "_ZN8simdjson8internal10from_charsEPKc", api.from_chars) &&
        bind(library, "_ZN8simdjson8internal10from_charsEPKcS2_", api.from_chars_to);
    if (!bound || !korvid::simdjson_load::detail::fill_tables(library))
        cannot_load(nullptr);
    return api;
}

// Loaded once, thread-safely (store walks parse on several threads), on first use; never
// unloaded.
const Api& library() {
    static const Api api = load();
    return api;
}

} // namespace

namespace simdjson {

internal::atomic_ptr<const implementation>& get_active_implementation() {
    return library().active_implementation();
}

bool validate_utf8(const char* buf, size_t len) noexcept {
    return library().validate_utf8(buf, len);
}

namespace internal {

double from_chars(const char* first) noexcept {
    return library().from_chars(first);
}

double from_chars(const char* first, const char* end) noexcept {
    return library().from_chars_to(first, end);
}

} // namespace internal

} // namespace simdjson
