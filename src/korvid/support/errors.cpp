#include "korvid/support/errors.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <new>
#include <regex>
#include <system_error>
#include <typeinfo>

namespace korvid {

std::string error_class_name(const std::exception& error) noexcept {
    if (const auto* named = dynamic_cast<const Error*>(&error))
        return named->class_name();
    // The JSON library's errors (none of them a runtime_error), by what went wrong.
    if (dynamic_cast<const nlohmann::json::parse_error*>(&error))
        return "JSONDecodeError";
    if (dynamic_cast<const nlohmann::json::type_error*>(&error))
        return "TypeError";
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&error))
        return "KeyError";
    if (dynamic_cast<const nlohmann::json::exception*>(&error))
        return "ValueError";
    // The standard library's errors, by the names people know them under.
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) ||
        dynamic_cast<const std::system_error*>(&error) ||
        dynamic_cast<const std::ios_base::failure*>(&error))
        return "OSError";
    if (dynamic_cast<const std::invalid_argument*>(&error) ||
        dynamic_cast<const std::domain_error*>(&error))
        return "ValueError";
    if (dynamic_cast<const std::out_of_range*>(&error))
        return "KeyError";
    if (dynamic_cast<const std::length_error*>(&error) ||
        dynamic_cast<const std::overflow_error*>(&error) ||
        dynamic_cast<const std::range_error*>(&error))
        return "OverflowError";
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return "MemoryError";
    if (dynamic_cast<const std::bad_cast*>(&error) || dynamic_cast<const std::bad_typeid*>(&error))
        return "TypeError";
    if (dynamic_cast<const std::runtime_error*>(&error))
        return "RuntimeError";
    if (dynamic_cast<const std::logic_error*>(&error))
        return "AssertionError";
    return "Exception";
}

std::string os_error_reason(const std::exception& error) noexcept {
    const auto* failed = dynamic_cast<const std::system_error*>(&error);
    if (!failed || error_class_name(error) != "OSError")
        return {};
    // Only the errno categories: another category's value (a stream's "iostream error") is no
    // reason the system gave.
    const std::error_code& code = failed->code();
    if (code.value() == 0 ||
        (code.category() != std::generic_category() && code.category() != std::system_category()))
        return {};
    try {
        return code.message();
    } catch (const std::exception&) {
        // Out of memory for the text: the class alone still says what failed.
        return {};
    }
}

std::string current_error_class_name() noexcept {
    try {
        throw;
    } catch (const std::exception& e) {
        return error_class_name(e);
    } catch (...) {
        // Naming the error is this function's answer: one outside the std::exception family
        // has only the generic class.
        return "Exception";
    }
}

} // namespace korvid
