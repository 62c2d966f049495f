// Which of the repository's Claude Code sessions made or mention a batch of commits.
//
// Only the repository's own transcripts are read: a session committing in another
// repository at the same moment must never become the producer of a commit made here.
//
// Claude Code puts context before the model by itself: `attachment` lines (among them the
// repository's status with its recent commits) and `api-request-blob` lines, the request
// payloads that repeat them. Neither is something the session said or did, so neither
// mentions a commit; the user's own words in a payload stand in the `user` line too.

#include "korvid/agents/claude_code.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/failsoft.hpp"
#include "korvid/support/jsonl.hpp"
#include "korvid/support/log.hpp"

namespace korvid::claude_code {

namespace od = simdjson::ondemand;

namespace detail {

std::optional<double> commit_call_time(std::string_view line) noexcept {
    if (line.find("\"tool_use\"") == std::string_view::npos)
        return std::nullopt;
    try {
        thread_local jsonl::LineParser parser;
        const simdjson::padded_string padded = jsonl::padded(line);
        const std::string_view text(padded.data(), padded.size());
        if (!parser.validate(text))
            return std::nullopt;
        od::document doc;
        od::object record;
        if (parser.parse(text).get(doc) != simdjson::SUCCESS ||
            doc.get_object().get(record) != simdjson::SUCCESS)
            return std::nullopt;
        // The timestamp comes after the message in Claude Code's lines; it is read first, so
        // that the message need not be left and re-entered.
        std::optional<std::string> timestamp;
        if (auto t = jsonl::string_member(record, "timestamp"))
            timestamp = std::string(*t);
        od::object message;
        od::array content;
        if (record.find_field_unordered("message").get_object().get(message) != simdjson::SUCCESS ||
            message.find_field_unordered("content").get_array().get(content) != simdjson::SUCCESS)
            return std::nullopt;
        for (auto element : content) {
            od::object block;
            if (element.get_object().get(block) != simdjson::SUCCESS)
                continue;
            if (jsonl::string_member(block, "type") != "tool_use")
                continue;
            od::object input;
            if (block.find_field_unordered("input").get_object().get(input) != simdjson::SUCCESS)
                continue;
            const auto command = jsonl::string_member(input, "command");
            if (command && command->find("git commit") != std::string_view::npos)
                return timestamp ? adapter::parse_iso_time(std::string_view(*timestamp))
                                 : std::nullopt;
        }
    } catch (...) {
        // One unreadable line costs its own time only.
        failsoft::fell_back(logger(), "Commit call time not read from a line");
    }
    return std::nullopt;
}

bool said_in_session(std::string_view line) noexcept {
    if (line.find("\"attachment\"") == std::string_view::npos &&
        line.find("\"api-request-blob\"") == std::string_view::npos)
        return true;
    try {
        thread_local jsonl::LineParser parser;
        const simdjson::padded_string padded = jsonl::padded(line);
        const std::string_view text(padded.data(), padded.size());
        od::document doc;
        od::object record;
        if (!parser.validate(text) || parser.parse(text).get(doc) != simdjson::SUCCESS ||
            doc.get_object().get(record) != simdjson::SUCCESS)
            return true;
        const auto type = jsonl::string_member(record, "type");
        return type != "attachment" && type != "api-request-blob";
    } catch (...) {
        failsoft::fell_back(logger(), "Line kind not read");
    }
    return true;
}

} // namespace detail

adapter::CommitClaims
ClaudeCodeAdapter::commit_claims(const stdfs::path& repo_root, const std::vector<std::string>& shas,
                                 std::optional<double> since,
                                 const std::optional<adapter::CommitTimes>& commit_times) const {
    try {
        const adapter::ShaMatcher matcher(shas);
        if (!matcher)
            return {};
        adapter::CommitClaims claims;
        const adapter::LineTimeFn line_time = detail::commit_call_time;
        for (const auto& path :
             detail::owned_session_files(repo_root, since, MAX_SESSIONS_SCANNED)) {
            const std::string session = path.stem().string();
            const auto found =
                matcher.scan_transcript(path, commit_times, line_time, detail::said_in_session);
            for (const auto& sha : found.mentioned)
                adapter::add_session(claims.mentioned, sha, session);
            for (const auto& sha : found.produced)
                adapter::add_session(claims.produced, sha, session);
        }
        return claims;
    } catch (...) {
        failsoft::fell_back(logger(), "Claude Code session scan failed");
    }
    return {};
}

} // namespace korvid::claude_code
