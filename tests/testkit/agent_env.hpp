#pragma once
// The variables by which korvid tells which coding agent it runs under (and where Codex keeps
// its files), unset for one scope: tests that detect agents must not see the agent that runs
// them.

#include "scoped_env.hpp"

namespace korvid::testkit {

inline void clear_agent_environment(ScopedEnv& env) {
    for (const char* name :
         {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE", "CODEX_THREAD_ID", "CODEX_ENV",
          "CODEX_CLI_SESSION", "ZARODU_SESSION_DB", "GEMINI_CLI", "CURSOR_TRACE_ID",
          "CURSOR_SESSION_ID", "OPENCODE", "OPENCODE_PID", "AIDER_MODEL", "AIDER_ANALYTICS_LOG",
          "CODEX_HOME", "KORVID_AGENT"})
        env.unset(name);
}

} // namespace korvid::testkit
