#pragma once
// The failures of the HTTP layer: refusals of the hosted service as CrewgateError (a curated
// message, the status and a machine code), the ambiguous system of a change-history request,
// and the mapping from a refused response to those errors.

#include "korvid/protocol/api/frame.hpp"
#include "korvid/support/errors.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvid::api {

// A refusal the server explained; the message is written for a person and shown unchanged.
class CrewgateError : public Error {
  public:
    CrewgateError(const std::string& message, long status, std::string code)
        : Error(message), status_(status), code_(std::move(code)) {}
    [[nodiscard]] long status() const noexcept { return status_; }
    [[nodiscard]] const std::string& code() const noexcept { return code_; }
    [[nodiscard]] const char* class_name() const noexcept override { return "CrewgateError"; }

  private:
    long status_;
    std::string code_;
};

// The project lies in several systems the key can reach; the candidates are the server's
// objects, unchanged, so the command can show them.
class SystemAmbiguityError : public Error {
  public:
    SystemAmbiguityError(const std::string& message, Json candidate_systems)
        : Error(message), candidate_systems_(std::move(candidate_systems)) {}
    [[nodiscard]] const Json& candidate_systems() const noexcept { return candidate_systems_; }
    [[nodiscard]] const char* class_name() const noexcept override {
        return "SystemAmbiguityError";
    }

  private:
    Json candidate_systems_;
};

// A value of the wrong JSON kind where a mapping or list is required ("TypeError").
class TypeError : public Error {
  public:
    using Error::Error;
    [[nodiscard]] const char* class_name() const noexcept override { return "TypeError"; }
};

// The machine code of a refusal: the body's "code" (else "error") when it is a non-empty
// text, else the fallback by status. `body` is the parsed body when it is an object.
[[nodiscard]] std::string code_for_response(long status, const Json* body);

// A request that never got an answer: the transport's failure is nested as its cause.
class NetworkError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

// An answer whose body is not the JSON it should be: the parse failure is nested as its cause.
class InvalidResponseError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

// An answer that is JSON but lacks what the call needs.
class UnexpectedResponseError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

// The project's context could not be fetched: no such project for the key, another status, or the
// network.
class ContextFetchError : public RuntimeFailure {
  public:
    using RuntimeFailure::RuntimeFailure;
};

namespace detail {

inline constexpr std::string_view AMBIGUITY_FALLBACK_MSG =
    "Project is in multiple accessible systems; pass --system <id>";

// The fallback code by status, absent for a status outside the table.
[[nodiscard]] std::optional<std::string_view> status_fallback_code(long status) noexcept;

// The server's reason: the body's "message" or "error" text, else at most 500 characters of
// the raw body. Never throws.
[[nodiscard]] std::string extract_error_body(const http::Response& response) noexcept;

// Raises CrewgateError for a response whose status was not accepted. A truthy project id
// names the project in a 404.
[[noreturn]] void handle_agent_error(const http::Response& response,
                                     const std::optional<Id>& project_id = std::nullopt);

// The status hook of the system change history: a 409 whose body is an object raises
// SystemAmbiguityError; anything else returns.
void raise_on_409_ambiguity(const http::Response& response);

} // namespace detail
} // namespace korvid::api
