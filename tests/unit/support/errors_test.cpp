/*
 * Pins the stable class name reported for each kind of exception and the reason text reported for
 * operating-system errors. Both main tests walk a table of small functions that throw, and
 * of_thrown runs one, catches the error and passes it to the function under test. Names are also
 * checked through the variant without an argument, which looks at the exception being handled and
 * so has to be called inside a catch block.
 */
#include "korvid/support/errors.hpp"
#include "korvid/support/http.hpp"
#include "korvid/support/result.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <system_error>
#include <typeinfo>

namespace korvid {
namespace {

// Throws from the library call that really raises it, where there is one.
struct Row {
    const char* what;
    // Is run twice per row, so each function builds its own state and throws the same error every
    // time.
    std::function<void()> raise;
    const char* name;
};

// What `read` says of the error `raise` throws.
template <typename Read> std::string of_thrown(const std::function<void()>& raise, Read read) {
    try {
        raise();
    } catch (const std::exception& e) {
        return read(e);
    }
    return "(nothing thrown)";
}

TEST(ErrorClassName, EachErrorTypeHasItsStableName) {
    using nlohmann::json;
    // Many of these types derive from others in the table, and the most specific one must win:
    // filesystem_error is also a system_error and a runtime_error, yet it has to give OSError and
    // not RuntimeError. Likewise length_error and out_of_range are logic errors but do not give
    // AssertionError.
    const Row rows[] = {
        // Our own.
        {"Error", [] { throw Error("x"); }, "Error"},
        {"ValueError", [] { throw ValueError("x"); }, "ValueError"},
        {"JsonDecodeError", [] { throw JsonDecodeError("x"); }, "JSONDecodeError"},
        {"YamlError", [] { throw YamlError("x"); }, "YAMLError"},
        {"UsageError", [] { throw UsageError("x"); }, "UsageError"},
        {"CommandError", [] { throw CommandError("x"); }, "CommandError"},
        {"TransportError", [] { throw http::TransportError(http::TransportKind::TimedOut, "x"); },
         "TransportError"},
        // The JSON library's.
        {"parse_error", [] { [[maybe_unused]] json parsed = json::parse("{"); }, "JSONDecodeError"},
        {"type_error", [] { (void)json(1).get<std::string>(); }, "TypeError"},
        {"out_of_range (key)", [] { (void)json::object().at("k"); }, "KeyError"},
        {"out_of_range (index)", [] { (void)json::array().at(3); }, "KeyError"},
        {"invalid_iterator",
         [] {
             // An iterator of one array handed to another array's erase is what the library
             // rejects as an invalid iterator.
             json a = json::array();
             json b = json::array();
             a.erase(b.begin());
         },
         "ValueError"},
        {"other_error",
         [] { (void)json::object().patch(json::parse(R"([{"op":"test","path":"","value":1}])")); },
         "ValueError"},
        // The standard library's.
        {"filesystem_error", [] { (void)std::filesystem::file_size("/nonexistent/korvid/file"); },
         "OSError"},
        {"system_error", [] { throw std::system_error(EACCES, std::generic_category()); },
         "OSError"},
        {"ios_base::failure", [] { throw std::ios_base::failure("x"); }, "OSError"},
        {"future_error",
         [] {
             // The temporary promise is destroyed at the end of this statement without a value, so
             // get() throws a broken-promise future_error.
             std::future<int> orphan = std::promise<int>().get_future();
             (void)orphan.get();
         },
         "AssertionError"},
        {"invalid_argument", [] { (void)std::stoi("x"); }, "ValueError"},
        {"domain_error", [] { throw std::domain_error("x"); }, "ValueError"},
        {"out_of_range", [] { (void)std::string().at(1); }, "KeyError"},
        {"length_error", [] { throw std::length_error("x"); }, "OverflowError"},
        {"overflow_error", [] { throw std::overflow_error("x"); }, "OverflowError"},
        {"range_error", [] { throw std::range_error("x"); }, "OverflowError"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "MemoryError"},
        {"bad_cast", [] { throw std::bad_cast(); }, "TypeError"},
        {"bad_typeid", [] { throw std::bad_typeid(); }, "TypeError"},
        {"runtime_error", [] { throw std::runtime_error("x"); }, "RuntimeError"},
        {"logic_error", [] { throw std::logic_error("x"); }, "AssertionError"},
        {"exception", [] { throw std::exception(); }, "Exception"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(of_thrown(row.raise, error_class_name), row.name);
        // The name of the exception in flight is the same one.
        try {
            // If this did not throw, the check in the handler would be skipped silently; the
            // comparison above already fails in that case.
            row.raise();
        } catch (...) {
            EXPECT_EQ(current_error_class_name(), row.name);
        }
    }
}

// Uses catch (...) directly, because of_thrown could not catch the plain int.
TEST(ErrorClassName, WhatIsNoStdExceptionIsAnException) {
    try {
        throw Exit{2};
    } catch (...) {
        EXPECT_EQ(current_error_class_name(), "Exception");
    }
    try {
        throw 7;
    } catch (...) {
        EXPECT_EQ(current_error_class_name(), "Exception");
    }
}

// What an operating-system failure adds to its class: the errno's own text, never the
// message, which names the path; nothing for any other error or one without an errno.
TEST(OsErrorReason, IsTheErrnoTextAlone) {
    struct Case {
        const char* what;
        std::function<void()> raise;
        const char* reason;
    };
    // The messages carry a path so that a leak would show in the result. Error code 0 must give
    // nothing instead of a success text. The numbers of ios_base::failure and future_error belong
    // to other categories, so reading them as an errno would give an unrelated reason.
    const Case cases[] = {
        {"filesystem_error", [] { (void)std::filesystem::file_size("/nonexistent/korvid/file"); },
         "No such file or directory"},
        {"system_error", [] { throw std::system_error(ENOSPC, std::generic_category(), "/d/f"); },
         "No space left on device"},
        {"system_error (system category)",
         [] { throw std::system_error(EROFS, std::system_category(), "/d/f"); },
         "Read-only file system"},
        {"SysError",
         [] {
             SysError{EACCES, "cannot write /home/u/.korvid/config.yaml"}.raise();
         },
         "Permission denied"},
        {"no errno", [] { throw std::system_error(0, std::generic_category(), "/d/f"); }, ""},
        {"ios_base::failure", [] { throw std::ios_base::failure("/d/f"); }, ""},
        {"another category",
         [] { throw std::system_error(std::make_error_code(std::future_errc::no_state), "/d"); },
         ""},
        {"runtime_error", [] { throw std::runtime_error("/d/f"); }, ""},
        {"CommandError", [] { throw CommandError("/d/f"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reason = of_thrown(c.raise, os_error_reason);
        EXPECT_EQ(reason, c.reason);
        // Holds for every row whatever its expected text, so a row added with a path in its reason
        // fails as well.
        EXPECT_EQ(reason.find('/'), std::string::npos);
    }
}

} // namespace
} // namespace korvid
