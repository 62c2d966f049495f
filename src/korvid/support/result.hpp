#pragma once
// The result of an operation that asks the operating system: the value, or why it could not
// be had (the errno and what was being done), so a caller can print or log the real reason
// instead of a bare "failed".
//
// Result<T> reads like an optional (truth test, *, ->, value_or, comparison with a value or
// std::nullopt, conversion to std::optional<T>) and adds error(). value() on a failure throws
// the failure as std::system_error, whose class name is "OSError".

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvid {

struct SysError {
    int code = 0;      // the errno
    std::string doing; // what was being done: "cannot open /x/y for reading"

    // "<doing>: <the errno's text>".
    [[nodiscard]] std::string message() const {
        return doing + ": " + std::generic_category().message(code);
    }
    [[nodiscard]] std::error_code error_code() const noexcept {
        return {code, std::generic_category()};
    }
    [[noreturn]] void raise() const {
        throw std::system_error(code, std::generic_category(), doing);
    }
};

template <typename T> class Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(SysError error) : state_(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool has_value() const noexcept { return state_.index() == 0; }
    [[nodiscard]] explicit operator bool() const noexcept { return has_value(); }

    // The failure; only when there is no value.
    [[nodiscard]] const SysError& error() const { return std::get<1>(state_); }

    [[nodiscard]] T& value() & { return checked(), std::get<0>(state_); }
    [[nodiscard]] const T& value() const& { return checked(), std::get<0>(state_); }
    [[nodiscard]] T&& value() && { return checked(), std::get<0>(std::move(state_)); }

    [[nodiscard]] T& operator*() & { return std::get<0>(state_); }
    [[nodiscard]] const T& operator*() const& { return std::get<0>(state_); }
    [[nodiscard]] T&& operator*() && { return std::get<0>(std::move(state_)); }
    [[nodiscard]] T* operator->() { return &std::get<0>(state_); }
    [[nodiscard]] const T* operator->() const { return &std::get<0>(state_); }

    template <typename U> [[nodiscard]] T value_or(U&& fallback) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }
    template <typename U> [[nodiscard]] T value_or(U&& fallback) && {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
    }

    // For callers that only need to know whether there is a value.
    operator std::optional<T>() const& {
        return has_value() ? std::optional<T>(**this) : std::nullopt;
    }
    operator std::optional<T>() && {
        return has_value() ? std::optional<T>(std::move(**this)) : std::nullopt;
    }

    friend bool operator==(const Result& result, std::nullopt_t) noexcept {
        return !result.has_value();
    }
    template <typename U>
    requires(!std::is_same_v<U, std::nullopt_t> && !std::is_same_v<U, Result> &&
             requires(const T& t, const U& u) {
                 { t == u } -> std::convertible_to<bool>;
             }) friend bool
    operator==(const Result& result, const U& value) {
        return result.has_value() && *result == value;
    }

  private:
    void checked() const {
        if (!has_value())
            error().raise();
    }

    std::variant<T, SysError> state_;
};

template <> class Result<void> {
  public:
    Result() = default;
    Result(SysError error) : error_(std::move(error)) {}

    [[nodiscard]] bool has_value() const noexcept { return !error_; }
    [[nodiscard]] explicit operator bool() const noexcept { return has_value(); }
    [[nodiscard]] const SysError& error() const { return *error_; }
    // Throws the failure, if any.
    void value() const {
        if (error_)
            error_->raise();
    }

  private:
    std::optional<SysError> error_;
};

} // namespace korvid
