#pragma once
// git, counted: a wrapper ahead of the real git on PATH notes the arguments of every start.

#include "scoped_env.hpp"
#include "testkit.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace korvid::testkit {

class GitCount {
  public:
    // The wrapper goes into `dir`/bin; PATH is set through `env` for the scope of `env`.
    GitCount(ScopedEnv& env, const std::filesystem::path& dir) : log_(dir / "starts") {
        const std::string real = must_run({"sh", "-c", "command -v git"});
        const auto wrapper = dir / "bin" / "git";
        write_file(wrapper, "#!/bin/sh\necho \"$*\" >> '" + log_.string() + "'\nexec '" +
                                real.substr(0, real.find('\n')) + "' \"$@\"\n");
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        env.set("PATH", (dir / "bin").string() + ":" + (path ? path : ""));
    }
    // The arguments of each start so far, one line each.
    [[nodiscard]] std::vector<std::string> starts() const {
        std::error_code ec;
        if (!std::filesystem::exists(log_, ec))
            return {};
        return lines_of(read_file(log_));
    }
    void reset() const { std::filesystem::remove(log_); }

  private:
    std::filesystem::path log_;
};

} // namespace korvid::testkit
