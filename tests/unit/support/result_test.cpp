/*
 * Pins down how Result behaves: a value reads like a std::optional, and a failure keeps its
 * SysError and throws it as std::system_error from value(). Two factories, one for each outcome,
 * feed the value and failure tests through implicit conversion, while the void form is built
 * directly.
 */
#include "korvid/support/result.hpp"

#include "korvid/support/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

namespace korvid {
namespace {

Result<std::string> found(std::string text) {
    return text;
}
Result<std::string> missing() {
    return SysError{ENOENT, "cannot open /x"};
}

TEST(Result, AValueReadsLikeAnOptional) {
    Result<std::string> r = found("abc");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(*r, "abc");
    EXPECT_EQ(r->size(), 3u);
    EXPECT_EQ(r.value(), "abc");
    EXPECT_EQ(r.value_or("z"), "abc");
    EXPECT_TRUE(r == "abc");
    EXPECT_FALSE(r == "abd");
    EXPECT_FALSE(r == std::nullopt);
    std::optional<std::string> kept = found("abc");
    EXPECT_EQ(kept, "abc");
    // Kept last because the rvalue value() may move the string out and leave r with unspecified
    // text.
    EXPECT_EQ(std::move(r).value(), "abc");
}

TEST(Result, AFailureKeepsItsReasonAndThrowsItOnValue) {
    Result<std::string> r = missing();
    EXPECT_FALSE(r);
    EXPECT_TRUE(r == std::nullopt);
    // A failure must stay distinct from a success that holds an empty string.
    EXPECT_FALSE(r == "");
    EXPECT_EQ(r.value_or("fallback"), "fallback");
    EXPECT_EQ(r.error().code, ENOENT);
    EXPECT_EQ(r.error().message(), "cannot open /x: No such file or directory");
    EXPECT_EQ(r.error().error_code(), std::errc::no_such_file_or_directory);
    // Converting to std::optional drops the reason; only the absence of a value survives.
    std::optional<std::string> none = missing();
    EXPECT_FALSE(none);
    try {
        (void)r.value();
        ADD_FAILURE() << "no throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(std::string(e.what()), "cannot open /x: No such file or directory");
        EXPECT_EQ(error_class_name(e), "OSError");
    }
}

TEST(Result, VoidResultsSayOnlyWhetherAndWhy) {
    const Result<void> done;
    EXPECT_TRUE(done);
    // A default-built Result<void> is the success case, so value() has nothing to return and
    // nothing to throw.
    EXPECT_NO_THROW(done.value());
    const Result<void> failed = SysError{EEXIST, "cannot create /lock"};
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EEXIST);
    EXPECT_THROW(failed.value(), std::system_error);
}

} // namespace
} // namespace korvid
