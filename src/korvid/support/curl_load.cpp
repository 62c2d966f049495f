// libcurl, loaded on the first HTTP request instead of at program start.
//
// korvid starts on every agent tool call and every commit, and most of those runs never send a
// request. Linked normally, libcurl and the two dozen libraries it pulls in (TLS, Kerberos,
// LDAP, SSH, IDN, compression) are mapped and relocated at every start, which costs several
// times what the rest of the program takes to start. So the program is not linked against
// libcurl: this file defines the libcurl functions support/http calls (options and answer
// information through curl_load.hpp's typed functions in place of libcurl's variadic two), and
// each one forwards to the library opened with dlopen the first time one of them runs. When libcurl
// cannot be loaded, the functions answer as libcurl does when it cannot start (no handle, an init
// failure), which support/http reports as a transport error.

#define CURL_DISABLE_TYPECHECK
#include "korvid/support/curl_load.hpp"

#include <dlfcn.h>

namespace {

// The shared library of the libcurl4 ABI, named by the build (which finds the package that
// holds it from the same name).
constexpr const char* LIBCURL_SONAME = KORVID_LIBCURL_SONAME;

struct Api {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLU* (*url)() = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    const char* (*url_strerror)(CURLUcode) = nullptr;
    void (*free)(void*) = nullptr;
    bool loaded = false;
};

template <typename F> bool bind(void* library, const char* name, F& target) {
    target = reinterpret_cast<F>(dlsym(library, name));
    return target != nullptr;
}

Api load() {
    Api api;
    void* library = dlopen(LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return api;
    api.loaded =
        bind(library, "curl_global_init", api.global_init) &&
        bind(library, "curl_easy_init", api.easy_init) &&
        bind(library, "curl_easy_setopt", api.easy_setopt) &&
        bind(library, "curl_easy_perform", api.easy_perform) &&
        bind(library, "curl_easy_cleanup", api.easy_cleanup) &&
        bind(library, "curl_easy_getinfo", api.easy_getinfo) &&
        bind(library, "curl_easy_strerror", api.easy_strerror) &&
        bind(library, "curl_slist_append", api.slist_append) &&
        bind(library, "curl_slist_free_all", api.slist_free_all) &&
        bind(library, "curl_url", api.url) && bind(library, "curl_url_cleanup", api.url_cleanup) &&
        bind(library, "curl_url_set", api.url_set) && bind(library, "curl_url_get", api.url_get) &&
        bind(library, "curl_url_strerror", api.url_strerror) &&
        bind(library, "curl_free", api.free);
    return api;
}

// Loaded once, thread-safely, on first use; never unloaded.
const Api& curl() {
    static const Api api = load();
    return api;
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    return curl().loaded ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    return curl().loaded ? curl().easy_init() : nullptr;
}

CURLcode curl_easy_perform(CURL* handle) {
    return curl().loaded ? curl().easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
    if (curl().loaded)
        curl().easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
    return curl().loaded ? curl().easy_strerror(code) : "libcurl could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return curl().loaded ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (curl().loaded)
        curl().slist_free_all(list);
}

CURLU* curl_url(void) {
    return curl().loaded ? curl().url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
    if (curl().loaded)
        curl().url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
    return curl().loaded ? curl().url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
    return curl().loaded ? curl().url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
    return curl().loaded ? curl().url_strerror(code) : "libcurl could not be loaded";
}

void curl_free(void* pointer) {
    if (curl().loaded)
        curl().free(pointer);
}

} // extern "C"

namespace korvid::curl_load {

// Each forwards one argument of the kind libcurl reads for the option; the library's own
// functions take it through their variadic parameter.
CURLcode set_option(CURL* handle, CURLoption option, long value) noexcept {
    return curl().loaded ? curl().easy_setopt(handle, option, value) : CURLE_FAILED_INIT;
}

CURLcode set_offset_option(CURL* handle, CURLoption option, curl_off_t value) noexcept {
    return curl().loaded ? curl().easy_setopt(handle, option, value) : CURLE_FAILED_INIT;
}

CURLcode set_option(CURL* handle, CURLoption option, const void* value) noexcept {
    return curl().loaded ? curl().easy_setopt(handle, option, const_cast<void*>(value))
                         : CURLE_FAILED_INIT;
}

CURLcode set_option(CURL* handle, CURLoption option, curl_write_callback value) noexcept {
    return curl().loaded ? curl().easy_setopt(handle, option, value) : CURLE_FAILED_INIT;
}

CURLcode set_option(CURL* handle, CURLoption option, curl_xferinfo_callback value) noexcept {
    return curl().loaded ? curl().easy_setopt(handle, option, value) : CURLE_FAILED_INIT;
}

CURLcode get_info(CURL* handle, CURLINFO info, long* out) noexcept {
    return curl().loaded ? curl().easy_getinfo(handle, info, out) : CURLE_FAILED_INIT;
}

} // namespace korvid::curl_load
