#pragma once
// The error of a command that needs a git repository and runs outside one: a command error
// (exit 1), kept apart from repo.hpp, whose callers mostly only find a root.

#include "korvid/support/errors.hpp"

namespace korvid::repo {

class NotARepositoryError : public CommandError {
  public:
    NotARepositoryError() : CommandError("Not in a git repository.") {}
    [[nodiscard]] const char* class_name() const noexcept override { return "NotARepositoryError"; }
};

} // namespace korvid::repo
