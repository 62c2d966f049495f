// Gemini CLI: chat files under ~/.gemini/tmp and the session facts they allow.
//
// Each project Gemini CLI worked in has a folder there holding ".project_root" (the project's
// root directory) and "chats/". Older Gemini CLI versions write a chat as one JSON document,
// "session-*.json" with "sessionId" and "messages"; current ones write JSON Lines,
// "session-<time>-<first 8 hex of the id>.jsonl": a header line with "sessionId", then message
// lines and {"$set": ...} lines, a message written again under its id each time it changes.

#include "korvid/agents/gemini_cli/gemini_cli.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/jsonl.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <functional>
#include <unordered_map>

namespace korvid::gemini_cli {

namespace {

stdfs::path store_dir() {
    return fs::home_dir() / ".gemini" / "tmp";
}

// Absolute, links resolved, "." and ".." removed, no trailing separator.
stdfs::path resolved(const stdfs::path& path) {
    stdfs::path out;
    for (const auto& part : stdfs::weakly_canonical(stdfs::absolute(path)).lexically_normal()) {
        if (!part.empty())
            out /= part;
    }
    return out;
}

// Whether `inner` is `outer` or lies inside it, component by component.
bool within(const stdfs::path& inner, const stdfs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o)
            return false;
    }
    return true;
}

bool is_json_chat_name(std::string_view name) {
    return name.size() >= 13 && name.starts_with("session-") && name.ends_with(".json");
}
bool is_jsonl_chat_name(std::string_view name) {
    return name.size() >= 14 && name.starts_with("session-") && name.ends_with(".jsonl");
}

// The project root a project folder records, resolved; absent when it cannot be read, is
// not UTF-8 or is empty.
std::optional<stdfs::path> project_root_of(const stdfs::path& project_dir) {
    auto bytes = fs::read_text(project_dir / ".project_root", fs::InvalidUtf8::Refuse);
    if (!bytes)
        return std::nullopt;
    const std::string_view root = text::strip(*bytes);
    if (root.empty())
        return std::nullopt;
    return resolved(stdfs::path(std::string(root)));
}

// Calls `visit` with the "chats" folder of every project folder tied to the repository, in
// listing order, until it returns true. Listing failures other than absence reach the caller.
bool for_each_tied_chats(const stdfs::path& repo_root,
                         const std::function<bool(const stdfs::path&)>& visit) {
    const stdfs::path repo = resolved(repo_root);
    for (const auto& entry : stdfs::directory_iterator(store_dir())) {
        if (!stdfs::is_directory(entry.path()))
            continue;
        const auto project = project_root_of(entry.path());
        if (!project || !within(repo, *project))
            continue;
        const stdfs::path chats = entry.path() / "chats";
        if (!stdfs::is_directory(chats))
            continue;
        if (visit(chats))
            return true;
    }
    return false;
}

std::optional<std::string> session_id_member(const Json& header) {
    if (!header.is_object())
        return std::nullopt;
    const auto it = header.find("sessionId");
    if (it == header.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The first non-blank line of a JSON Lines chat: its header.
std::optional<Json> jsonl_header(jsonl::LineReader& reader) {
    std::string_view line;
    while (reader.next(line)) {
        if (!jsonl::is_blank(line))
            return json::parse_lenient(line);
    }
    return std::nullopt;
}

} // namespace

namespace detail {

bool is_session_id(std::string_view id) noexcept {
    auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (id.empty() || id.size() > 128 || !alnum(id.front()))
        return false;
    for (const char c : id) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

std::optional<std::string> chat_session_id(const stdfs::path& file) {
    try {
        if (is_jsonl_chat_name(file.filename().string())) {
            jsonl::LineReader reader(file);
            const auto header = jsonl_header(reader);
            return header ? session_id_member(*header) : std::nullopt;
        }
        auto bytes = fs::read_file(file);
        if (!bytes)
            return std::nullopt;
        const auto doc = json::parse_lenient(*bytes);
        return doc ? session_id_member(*doc) : std::nullopt;
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "chat_session_id fell back");
        return std::nullopt;
    }
}

std::optional<Chat> read_chat(const stdfs::path& file) {
    try {
        Chat chat;
        if (!is_jsonl_chat_name(file.filename().string())) {
            auto bytes = fs::read_file(file);
            if (!bytes)
                return std::nullopt;
            const auto doc = json::parse_lenient(*bytes);
            if (!doc || !doc->is_object())
                return std::nullopt;
            chat.session_id = session_id_member(*doc);
            if (const auto it = doc->find("messages"); it != doc->end() && it->is_array())
                chat.messages = std::vector<Json>(it->begin(), it->end());
            return chat;
        }
        jsonl::LineReader reader(file);
        const auto header = jsonl_header(reader);
        if (!header || !header->is_object())
            return std::nullopt;
        chat.session_id = session_id_member(*header);
        std::vector<Json> messages;
        std::unordered_map<std::string, std::size_t> at; // message id -> its place
        std::string_view line;
        while (reader.next(line)) {
            if (jsonl::is_blank(line))
                continue;
            auto value = json::parse_lenient(line); // a half-written last line is passed over
            if (!value || !value->is_object() || value->contains("$set"))
                continue;
            const auto id = value->find("id");
            if (id == value->end() || !id->is_string()) {
                messages.push_back(std::move(*value));
                continue;
            }
            const auto [slot, added] = at.try_emplace(id->get<std::string>(), messages.size());
            if (added)
                messages.push_back(std::move(*value));
            else
                messages[slot->second] = std::move(*value);
        }
        chat.messages = std::move(messages);
        return chat;
    } catch (const std::system_error&) {
        fail_soft::fell_back(logger(), "read_chat fell back");
        return std::nullopt;
    }
}

std::optional<stdfs::path> chat_path(const stdfs::path& repo_root, std::string_view session_id) {
    if (!stdfs::is_directory(store_dir()) || !is_session_id(session_id))
        return std::nullopt;
    std::optional<stdfs::path> found;
    for_each_tied_chats(repo_root, [&](const stdfs::path& chats) {
        for (const auto& entry : stdfs::directory_iterator(chats)) {
            const std::string name = entry.path().filename().string();
            if (!is_json_chat_name(name) && !is_jsonl_chat_name(name))
                continue;
            std::error_code ec;
            if (!stdfs::is_regular_file(entry.path(), ec))
                continue;
            const std::uintmax_t size = stdfs::file_size(entry.path(), ec);
            if (ec || size > MAX_FILE_BYTES)
                continue;
            if (chat_session_id(entry.path()) == session_id) {
                found = entry.path();
                return true;
            }
        }
        return false;
    });
    return found;
}

} // namespace detail

std::optional<session_trace::SessionFacts>
GeminiCliAdapter::read_session_facts(const stdfs::path& repo_root,
                                     const SessionId& session_id) const {
    if (!session_id || session_id->empty())
        return std::nullopt;
    const auto file = detail::chat_path(repo_root, *session_id);
    if (!file)
        return std::nullopt;
    // Read again: the lookup only saw the header, and the agent may have written since.
    const auto chat = detail::read_chat(*file);
    if (!chat || !chat->messages)
        return std::nullopt;
    return session_trace::SessionFacts::empty(*session_id);
}

std::string GeminiCliAdapter::session_facts_failure_reason(const stdfs::path& repo_root,
                                                           const SessionId& session_id) const {
    if (!stdfs::is_directory(store_dir()))
        return "store-missing";
    if (!session_id || session_id->empty())
        return "session-missing";
    if (detail::chat_path(repo_root, *session_id))
        return "parse-error";
    // A file named for the session that the lookup could not match (too large, damaged,
    // another id inside): the session's chat is there but unreadable. A JSON Lines chat's
    // name holds only the start of the id.
    const std::string& id = *session_id;
    const bool named = for_each_tied_chats(repo_root, [&](const stdfs::path& chats) {
        for (const auto& entry : stdfs::directory_iterator(chats)) {
            const std::string name = entry.path().filename().string();
            if (is_json_chat_name(name) && name.find(id) != std::string::npos)
                return true;
            if (is_jsonl_chat_name(name)) {
                const std::string_view stem = std::string_view(name).substr(
                    0, name.size() - std::string_view(".jsonl").size());
                const std::string_view tail = stem.substr(stem.rfind('-') + 1);
                if (!tail.empty() && std::string_view(id).starts_with(tail))
                    return true;
            }
        }
        return false;
    });
    return named ? "parse-error" : "session-missing";
}

} // namespace korvid::gemini_cli
