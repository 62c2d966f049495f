// Devin: which of the repository's sessions made or mention a batch of commits, each signal
// one statement over the store whatever the batch size.

#include "korvid/agents/devin/devin.hpp"
#include "korvid/support/checked.hpp"
#include "korvid/support/fail_soft.hpp"

#include <algorithm>
#include <utility>

namespace korvid::devin {

namespace {

bool is_hex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::vector<sqlite::Param> params_of(const std::vector<std::string>& values) {
    return {values.begin(), values.end()};
}

} // namespace

namespace detail {

adapter::ShaSessions producer_rows(const sqlite::Connection& conn,
                                   const std::vector<std::string>& sessions,
                                   const adapter::CommitTimes& times,
                                   const std::vector<std::string>& batch) {
    // Only a call inside the window before one of the batch's commits can have made it; the
    // other commits timed only spend the calls before them.
    std::optional<double> newest;
    std::optional<double> oldest;
    for (const auto& [sha, at] : times) {
        if (std::find(batch.begin(), batch.end(), sha) == batch.end())
            continue;
        newest = std::max(newest.value_or(at), at);
        oldest = std::min(oldest.value_or(at), at);
    }
    if (!newest)
        return {};
    auto stmt =
        conn.prepare("SELECT session_id, created_at FROM message_nodes WHERE session_id IN (" +
                     placeholders(sessions.size()) +
                     ") AND chat_message LIKE '%git commit%' AND created_at BETWEEN ? AND ?");
    std::vector<sqlite::Param> params = params_of(sessions);
    // Bounds past the 64-bit range stay at its ends: the window still holds what it did.
    params.emplace_back(
        checked::truncate_saturated(*oldest - adapter::PRODUCER_WINDOW_SECONDS).value_or(0));
    params.emplace_back(checked::truncate_saturated(*newest).value_or(0));
    stmt.bind(params);

    adapter::ShaSessions found;
    while (stmt.step()) {
        const auto sid = stmt.text_view(0);
        const auto at = stmt.column(1).number();
        if (!sid || !at)
            continue;
        for (const std::string& sha : adapter::made_by_call(*at, times, batch))
            adapter::add_session(found, sha, *sid);
    }
    return found;
}

adapter::ShaSessions producers(const sqlite::Connection& conn,
                               const std::vector<std::string>& sessions,
                               const std::optional<adapter::CommitTimes>& times,
                               const std::vector<std::string>& batch) {
    if (!times || times->empty() || sessions.empty())
        return {};
    try {
        return producer_rows(conn, sessions, *times, batch);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Devin producer scan failed (best-effort)");
        return {};
    }
}

} // namespace detail

adapter::CommitClaims
DevinAdapter::commit_claims(const stdfs::path& repo_root, const std::vector<std::string>& shas,
                            std::optional<double> /*since*/,
                            const std::optional<adapter::CommitTimes>& commit_times) const {
    // `since` narrows nothing here: the store is one file, read by one statement.
    try {
        const adapter::ShaMatcher matcher(shas);
        if (!matcher)
            return {};
        const std::vector<std::string> sessions = detail::query_repo_sessions(repo_root);
        if (sessions.empty())
            return {};
        const auto db_path = detail::session_db_path();
        if (!db_path)
            return {};
        auto conn = detail::connect(*db_path);
        if (!conn)
            return {};

        // The LIKE patterns are only a prefilter; hex-only prefixes keep "%" and "_" out of
        // them, so nothing can widen it.
        std::vector<std::string> patterns;
        for (const std::string& prefix : matcher.prefixes()) {
            if (is_hex(prefix))
                patterns.push_back("%" + prefix + "%");
        }
        adapter::ShaSessions found;
        if (!patterns.empty()) {
            std::string like;
            for (std::size_t i = 0; i < patterns.size(); ++i)
                like += i ? " OR chat_message LIKE ?" : "chat_message LIKE ?";
            auto stmt = conn->prepare(
                "SELECT session_id, chat_message FROM message_nodes WHERE session_id IN (" +
                detail::placeholders(sessions.size()) + ") AND (" + like + ")");
            std::vector<sqlite::Param> params = params_of(sessions);
            params.insert(params.end(), patterns.begin(), patterns.end());
            stmt.bind(params);
            while (stmt.step()) {
                const auto sid = stmt.text_view(0);
                const auto raw = stmt.text_view(1);
                if (!sid || !raw)
                    continue;
                for (const std::string& sha : matcher.found_in(*raw))
                    adapter::add_session(found, sha, *sid);
            }
        }
        adapter::CommitClaims claims{
            detail::producers(*conn, sessions, commit_times, matcher.shas()), std::move(found)};
        conn->close();
        return claims;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Devin session scan failed");
        return {};
    }
}

} // namespace korvid::devin
