#pragma once
// The error of a command that needs a git repository and runs outside one. Kept apart from
// repo.hpp so that finding a root does not pull in the command-line framework.

#include "korvid/platform/clihost.hpp"

namespace korvid::repo {

class NotARepositoryError : public clihost::CommandError {
  public:
    NotARepositoryError() : clihost::CommandError("Not in a git repository.") {}
    [[nodiscard]] const char* class_name() const noexcept override { return "NotARepositoryError"; }
};

} // namespace korvid::repo
