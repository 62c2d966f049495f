/*
 * Builds the developer mapping from two environment variables, running git only when at least one
 * of them gives no value, and then letting git fill just the missing one.
 */
#include "korvid/platform/git_author.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/text/text.hpp"

#include <optional>
#include <string>

namespace korvid::git_author {

json::Json detect_git_author(const std::filesystem::path& root) {
    const auto env_name = settings::env_value("GIT_AUTHOR_NAME");
    const auto env_email = settings::env_value("GIT_AUTHOR_EMAIL");
    std::string name = env_name.value_or("");
    std::string email = env_email.value_or("");
    if (!env_name || !env_email) {
        // One git run for both keys; exit 1 only means neither is set.
        const auto result =
            git_runner::run(root, {"config", "--get-regexp", R"(^user\.(name|email)$)"});
        if (!result.started || result.timed_out || (result.exit_code != 0 && result.exit_code != 1))
            throw Error("git could not be asked for the author identity");
        for (const auto line : text::split(result.out, "\n")) {
            // Git prints the key, one space, then the value, so only the first space splits:
            // "user.name A B" gives the key user.name and the value "A B".
            const auto space = line.find(' ');
            if (space == std::string_view::npos)
                continue;
            const auto key = line.substr(0, space);
            std::string value(text::strip(line.substr(space + 1)));
            // Later lines overwrite earlier ones, so a key listed several times ends with its last
            // value, as git itself resolves it; a value from the environment is never replaced.
            if (key == "user.name" && !env_name)
                name = std::move(value);
            else if (key == "user.email" && !env_email)
                email = std::move(value);
        }
    }
    json::Json developer = json::Json::object();
    if (!name.empty())
        developer["git_author_name"] = name;
    if (!email.empty())
        developer["git_author_email"] = email;
    return developer;
}

} // namespace korvid::git_author
