#pragma once
// The variables by which korvid tells which coding agent it runs under, as the agent table
// names them: tests must not see the agent that runs them.

#include "scoped_env.hpp"

#include <string>
#include <vector>

namespace korvid::testkit {

// Every variable the agent table names (each agent's process markers, the variables that tell a
// process runs inside some agent, the variable that moves an agent's home), and KORVID_AGENT, by
// which a harness names the agent. run_korvid and the git calls of GitRepo remove them from the
// child's environment; a test that starts korvid or git otherwise passes them as `env_unset`.
[[nodiscard]] std::vector<std::string> agent_variables();

// The same variables unset for one scope, for tests that detect agents in this process.
inline void clear_agent_environment(ScopedEnv& env) {
    for (const std::string& name : agent_variables())
        env.unset(name);
}

} // namespace korvid::testkit
