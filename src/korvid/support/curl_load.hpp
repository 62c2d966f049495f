#pragma once
// libcurl opened on first use (see curl_load.cpp): setting an option and reading an answer's
// information, each with an argument of a named type. libcurl's own curl_easy_setopt and
// curl_easy_getinfo read theirs through C varargs after a parameter of enumeration type,
// which a definition of them here could not read without undefined behaviour.

#include <curl/curl.h>

namespace korvid::curl_load {

// An option whose argument is a long (CURLOPT_NOSIGNAL, CURLOPT_TIMEOUT_MS, ...).
CURLcode set_option(CURL* handle, CURLoption option, long value) noexcept;
// An option whose argument is a curl_off_t (the *_LARGE options).
CURLcode set_offset_option(CURL* handle, CURLoption option, curl_off_t value) noexcept;
// An option whose argument is an object pointer (texts, lists, URL handles, user data).
CURLcode set_option(CURL* handle, CURLoption option, const void* value) noexcept;
// The callbacks support/http installs.
CURLcode set_option(CURL* handle, CURLoption option, curl_write_callback value) noexcept;
CURLcode set_option(CURL* handle, CURLoption option, curl_xferinfo_callback value) noexcept;
// Information answered as a long (CURLINFO_RESPONSE_CODE).
CURLcode get_info(CURL* handle, CURLINFO info, long* out) noexcept;

} // namespace korvid::curl_load
