// Session pointers: small YAML files beside the ledgers (".active-<key>") that remember which
// change slug an agent session works on. The key comes from the session's identity (agent
// and session id), or is "default" without one. A pointer expires six hours after it was
// last written, measured on the file's modification time.

#include "korvid/services/process_ledger/process_ledger.hpp"

#include "korvid/agents/current_session.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/regex.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/support/time.hpp"
#include "korvid/support/yaml/yaml.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace korvid::process_ledger {
namespace {

constexpr std::string_view POINTER_PREFIX = ".active-";
constexpr std::size_t MAX_KEY_LENGTH = 128;

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
    return value && !value->empty() ? value : std::nullopt;
}

// Every character that is not a Unicode letter or number, "-" or "_".
const regex::Regex& unsafe_key_char() {
    static const regex::Regex re(R"([^\p{L}\p{N}_-])");
    return re;
}

// The pointer file's mapping when its text is a YAML mapping; absent otherwise.
std::optional<Json> load_pointer(const stdfs::path& path) {
    const auto bytes = fs::read_text(path, fs::InvalidUtf8::Refuse);
    if (!bytes)
        return std::nullopt;
    try {
        Json doc = yaml::load(*bytes);
        if (doc.is_object())
            return doc;
    } catch (const YamlError&) {
        fail_soft::fell_back(logger(), "load_pointer fell back for {}", path.string());
    }
    return std::nullopt;
}

} // namespace

std::optional<SessionIdentity> session_identity(const std::optional<std::string>& agent,
                                                const std::optional<std::string>& session_id) {
    std::optional<std::string> raw_agent = non_empty(agent);
    if (!raw_agent)
        raw_agent = env_value("KORVID_AGENT");
    std::optional<std::string> raw_session = env_value("KORVID_LOOP_SESSION_ID");
    if (!raw_session)
        raw_session = non_empty(session_id);
    if (!raw_session)
        raw_session = env_value("KORVID_SESSION_ID");
    if (!raw_agent)
        return std::nullopt; // a session id without an agent forms no identity
    if (!raw_session)
        raw_session =
            current_session::native_session_id(registry::normalize_agent_name(*raw_agent));
    if (!raw_session)
        return std::nullopt;
    return SessionIdentity{registry::normalize_agent_name(*raw_agent), *raw_session};
}

std::string resolve_pointer_key(const std::optional<std::string>& session_id,
                                const std::optional<std::string>& agent) {
    const auto identity = session_identity(agent, session_id);
    if (!identity)
        return "default";
    // Bytes that are not UTF-8 become U+FFFD first, and so "-" below.
    const std::string joined =
        text::decode_utf8_replace(identity->provider + "-" + identity->session_id);
    const std::string key = unsafe_key_char().sub("-", joined);
    return std::string(text::prefix(key, MAX_KEY_LENGTH));
}

std::optional<Json> detail::read_pointer(const stdfs::path& repo_root, std::string_view key) {
    const stdfs::path path = paths::ledger_pointer(repo_root, key);
    std::error_code ec;
    if (!fs::present(path))
        return std::nullopt;
    try {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            return std::nullopt;
        const double modified =
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        const double age = time::to_epoch_seconds(time::now()) - modified;
        if (age > POINTER_TTL_SECONDS) {
            if (confine::write_target(repo_root, path).ok())
                stdfs::remove(path, ec);
            return std::nullopt;
        }
        auto pointer = load_pointer(path);
        if (!pointer)
            return std::nullopt;
        const auto slug = pointer->find("slug");
        if (slug == pointer->end() || json::is_falsy(*slug))
            return std::nullopt;
        return pointer;
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "read_pointer fell back");
        return std::nullopt;
    }
}

void detail::write_pointer(const stdfs::path& repo_root, std::string_view key,
                           std::string_view slug, const std::optional<std::string>& session_id) {
    Json pointer = Json::object();
    pointer["slug"] = std::string(slug);
    pointer["session_id"] = session_id ? Json(*session_id) : Json();
    pointer["created_at"] = utc_now();
    yaml::DumpOptions options;
    options.sort_keys = true;
    // Replaced in one step: a reader never meets half a pointer. Placed inside the
    // repository first: a committed link must not carry it out of the clone.
    const stdfs::path path = ledger_place(repo_root, paths::ledger_pointer(repo_root, key));
    path_guard::make_dirs_inside(repo_root, path.parent_path());
    fs::atomic_write(path, yaml::dump(pointer, options));
}

void clear_pointers_for_slug(const stdfs::path& repo_root, std::string_view slug) {
    const stdfs::path dir = paths::ledger_dir(repo_root);
    std::error_code ec;
    // Nothing is deleted through a link leading out of the repository.
    if (!stdfs::is_directory(dir, ec) || !confine::write_target(repo_root, dir).ok())
        return;
    for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
        if (!text::starts_with(entry.path().filename().string(), POINTER_PREFIX))
            continue;
        const auto pointer = load_pointer(entry.path());
        if (!pointer)
            continue;
        const auto bound = pointer->find("slug");
        if (bound != pointer->end() && bound->is_string() &&
            bound->get_ref<const std::string&>() == slug) {
            std::error_code remove_ec;
            stdfs::remove(entry.path(), remove_ec);
        }
    }
}

} // namespace korvid::process_ledger
