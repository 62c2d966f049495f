#pragma once
// The refusal of resolve_api_context. A command error, so that a command that meets it ends
// with its message and exit 1, and a caller that only describes where it stands can treat it
// as "no usable credential".

#include "korvid/support/errors.hpp"

namespace korvid::api_context {

// The resolved base URL is not one the key may be sent to.
class ApiContextError : public CommandError {
  public:
    using CommandError::CommandError;
    [[nodiscard]] const char* class_name() const noexcept override { return "ApiContextError"; }
};

} // namespace korvid::api_context
