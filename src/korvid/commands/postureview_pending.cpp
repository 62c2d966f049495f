// The commands of the group whose bodies are not built yet: each says so and ends with 1.

#include "korvid/commands/postureview.hpp"

#include "korvid/support/errors.hpp"

namespace korvid::postureview {

void diff_cmd(const DiffOptions& /*options*/) {
    throw CommandError("korvid state diff is not available yet.");
}

void bootstrap_cmd(bool /*refresh*/) {
    throw CommandError("korvid state bootstrap is not available yet.");
}

} // namespace korvid::postureview
