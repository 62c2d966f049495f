// The registration's files: which file each agent reads, the JSON edits, and the writes
// (confined, atomic, mode kept). The TOML edit lives in mcp_registration/toml.cpp.

#include "korvid/platform/mcp_registration/mcp_registration.hpp"

#include "korvid/platform/agent_kinds.hpp"
#include "korvid/platform/originals.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/settings/settings.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/fs/rewrite.hpp"
#include "korvid/support/json/strict.hpp"
#include "korvid/support/text/text.hpp"

#include <array>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <system_error>

namespace korvid::mcp_registration {

namespace {

using json::Json;

enum class Format { JsonFile, TomlFile };

struct Place {
    stdfs::path file;
    Format format = Format::JsonFile;
    bool user_level = false;
};

struct WorkspaceFile {
    std::string_view agent;
    std::string_view rel;
};

// The agents whose entry lives in the workspace, and where.
constexpr auto WORKSPACE_FILES =
    agent_kinds::arrange<WorkspaceFile, agent_kinds::has_workspace_tool_server,
                         [](const agent_kinds::AgentFacts& row) {
                             return WorkspaceFile{row.key, row.tool_server_file};
                         }>(agent_kinds::WORKSPACE_TOOL_SERVER_ORDER);

bool is_codex(std::string_view agent) {
    const agent_kinds::AgentFacts* row = agent_kinds::by_stored_name(agent);
    return row != nullptr && row->agent == agent_kinds::Agent::CodexCli;
}

// A user-level entry is in the agent's own home: Codex's, the one agent that keeps it there.
std::optional<Place> place_for(std::string_view agent, const stdfs::path& root) {
    const agent_kinds::AgentFacts* row = agent_kinds::by_stored_name(agent);
    if (row == nullptr || row->tool_server_file.empty())
        return std::nullopt;
    if (row->tool_server_user_level)
        return Place{paths::codex_home() / row->tool_server_file, Format::TomlFile, true};
    return Place{root / row->tool_server_file, Format::JsonFile, false};
}

// Where the write goes. A workspace file may be reached through links only while it stays in
// the workspace: a committed link must not make korvid write elsewhere on the machine. A
// user-level file that is a link (dotfiles kept in a repository) is written at its target.
stdfs::path write_target(const Place& place, const stdfs::path& root) {
    if (place.user_level) {
        if (stdfs::is_symlink(stdfs::symlink_status(place.file)))
            return stdfs::weakly_canonical(place.file);
        return place.file;
    }
    confine::WriteTarget target = confine::write_target(root, place.file);
    if (!target.ok())
        throw RegistrationError(target.refusal);
    return std::move(target.path);
}

std::string shown_name(const Place& place, const stdfs::path& root) {
    return place.user_level ? place.file.string()
                            : place.file.lexically_relative(root).generic_string();
}

std::optional<std::string> read_existing(const stdfs::path& target) {
    if (!fs::present(target))
        return std::nullopt;
    auto read = fs::read_file(target);
    if (!read)
        throw stdfs::filesystem_error(read.error().doing, target, read.error().error_code());
    return std::move(*read);
}

// A new user-level file is private: it sits beside the user's own settings.
void write_keeping_mode(const stdfs::path& target, std::string_view text, bool user_level) {
    fs::WriteOptions new_file;
    if (user_level) {
        new_file.mode = 0600;
        new_file.parent_mode = 0700;
    }
    fs::rewrite_keeping_mode(target, text, new_file);
}

// The user-level files korvid made for its entry alone (Codex's `config.toml`), each with its
// inode and whether korvid made its folder too, noted in korvid's own folder: the removal that
// leaves such a file empty deletes it, and its folder once empty, only when korvid made them. A
// file the user had, empty or not, stays as the user had it.
constexpr std::string_view MADE_FILES = "made-files.json";
constexpr std::size_t MADE_FILES_MAX = std::size_t{1} << 20;

stdfs::path made_files() {
    return settings::get_config_dir() / std::string(MADE_FILES);
}

// The file's device and inode, and its birth time where the file system keeps one: a file put
// in its place since may reuse the inode, never the birth time.
std::string inode_of(const stdfs::path& file) {
    struct statx st {};
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0)
        return {};
    std::string key = std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor) +
                      ":" + std::to_string(st.stx_ino);
    if (st.stx_mask & STATX_BTIME)
        key +=
            "@" + std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec);
    return key;
}

Json read_made() {
    if (!fs::present(made_files(), fs::Links::refuse))
        return Json::object();
    const auto text = fs::read_file(made_files(), MADE_FILES_MAX);
    auto doc = text ? json::parse(*text) : std::nullopt;
    return doc && doc->is_object() ? std::move(*doc) : Json::object();
}

void write_made(const Json& doc) {
    fs::private_atomic_write(made_files(), json::dump_default(doc) + "\n");
}

// Notes that korvid made the user-level file `target` (and its folder, when `folder_made`).
void note_made(const stdfs::path& target, bool folder_made) noexcept {
    fail_soft::fail_soft(
        "the note of a user-level file korvid made",
        [&] {
            Json doc = read_made();
            doc[target.string()] = Json{{"inode", inode_of(target)}, {"folder_made", folder_made}};
            write_made(doc);
        },
        {.audible = false});
}

// What korvid noted of making `target`: whether it made the file as it stands (the same inode
// and birth), and its folder. With `take`, the note goes.
struct Made {
    bool file = false;
    bool folder = false;
};
Made made_by_korvid(const stdfs::path& target, bool take) noexcept {
    Made made;
    fail_soft::fail_soft("the note of a user-level file korvid made",
                         [&] {
                             Json doc = read_made();
                             const auto found = doc.find(target.string());
                             if (found == doc.end())
                                 return;
                             if (found->is_object()) {
                                 const std::string inode = inode_of(target);
                                 made.file = !inode.empty() && found->value("inode", "") == inode;
                                 made.folder = made.file && found->value("folder_made", false);
                             }
                             if (take) {
                                 doc.erase(target.string());
                                 write_made(doc);
                             }
                         },
                         {.audible = false});
    return made;
}

std::string empty_file(std::string_view name) {
    return std::string(name) + " is empty; it was left as it is";
}

using Edit = std::function<std::optional<std::string>(std::string_view, std::string_view)>;

// One edit of one file; true when the file changed. A JSON file left as an empty object by a
// removal held nothing but korvid's entry and goes.
bool edit_file(const Place& place, const stdfs::path& root, const Edit& edit, bool removing) {
    const stdfs::path target = write_target(place, root);
    const std::optional<std::string> before = read_existing(target);
    if (removing && !before)
        return false;
    // An empty or blank JSON file is no document, as the agents' hook files read it: nothing
    // of korvid's is in it to take out, and nothing is written into it.
    if (before && place.format == Format::JsonFile && text::strip(*before).empty()) {
        if (removing)
            return false;
        throw RegistrationError(empty_file(shown_name(place, root)));
    }
    const std::optional<std::string> after = edit(before.value_or(""), shown_name(place, root));
    if (!after)
        return false;
    // A file the user had before korvid's entry stays: the removal of the agents' files
    // gives back what it held. A note holding korvid's entry was taken once an older korvid had
    // written there, and tells nothing of the user's.
    const auto held_before = [&] {
        return originals::find(target, holds_korvid_entry).kind == originals::Original::Kind::Held;
    };
    if (removing && place.format == Format::JsonFile && *after == "{}\n" && !held_before()) {
        stdfs::remove(target);
        return true;
    }
    // A user-level file korvid made for its entry alone goes once left empty, and its folder
    // when korvid made that too and it holds nothing: a Codex home made for the entry leaves
    // nothing behind. Any other is written back as the user had it, an empty one too.
    if (removing && place.user_level) {
        const Made made = made_by_korvid(target, /*take=*/true);
        if (after->empty() && made.file) {
            stdfs::remove(target);
            std::error_code ec;
            if (made.folder && stdfs::is_empty(target.parent_path(), ec))
                stdfs::remove(target.parent_path(), ec);
            return true;
        }
    }
    // Noted before korvid's first change only: a note taken after korvid wrote is no original.
    if (!place.user_level && !removing)
        originals::note(target);
    const bool folder_there = fs::present(target.parent_path());
    // A rewrite renames a new file into place: the note follows a file korvid made.
    const Made made = place.user_level && before ? made_by_korvid(target, false) : Made{};
    write_keeping_mode(target, *after, place.user_level);
    if (place.user_level && !removing && (!before || made.file))
        note_made(target, before ? made.folder : !folder_there);
    return true;
}

bool install_at(const Place& place, const stdfs::path& root) {
    return edit_file(place, root,
                     place.format == Format::TomlFile ? Edit(detail::toml_with_entry)
                                                      : Edit(detail::json_with_entry),
                     false);
}

bool remove_at(const Place& place, const stdfs::path& root) {
    return edit_file(place, root,
                     place.format == Format::TomlFile ? Edit(detail::toml_without_entry)
                                                      : Edit(detail::json_without_entry),
                     true);
}

// Runs every step; the first ordinary failure is thrown once all have run.
class FirstFailure {
  public:
    template <typename Step> void run(Step&& step) {
        try {
            std::forward<Step>(step)();
        } catch (const std::exception&) {
            if (!first_)
                first_ = std::current_exception();
        }
    }
    void rethrow() const {
        if (first_)
            std::rethrow_exception(first_);
    }

  private:
    std::exception_ptr first_;
};

// The document of a JSON configuration; the empty text of a file not there yet is an empty
// object (a file that is there but empty is refused before: edit_file).
Json parse_object(std::string_view text, std::string_view name) {
    if (text.empty())
        return Json::object();
    // A key twice is refused as broken JSON is: rewritten, the file would lose one of the two,
    // and the agent may read the other.
    if (const auto repeated = json::repeated_key(text))
        throw RegistrationError(std::string(name) + " holds the key " + text::quoted(*repeated) +
                                " twice; it was left as it is");
    std::optional<Json> doc = json::parse(text);
    if (!doc || !doc->is_object())
        throw RegistrationError(std::string(name) +
                                " is not a JSON object korvid can read (comments are not JSON); "
                                "it was left as it is");
    return std::move(*doc);
}

bool is_ours(const Json& entry) {
    if (!entry.is_object())
        return false;
    const auto command = entry.find("command");
    return command != entry.end() && command->is_string() &&
           detail::is_korvid_command(command->get<std::string>());
}

std::string dump(const Json& doc) {
    return json::dumps(doc, {.ensure_ascii = false, .indent = 2}) + "\n";
}

} // namespace

Json korvid_entry() {
    Json entry = Json::object();
    entry["command"] = "korvid";
    entry["args"] = Json::array({"mcp", "serve"});
    return entry;
}

std::optional<stdfs::path> config_file_for(std::string_view agent, const stdfs::path& root) {
    if (auto place = place_for(agent, root))
        return place->file;
    return std::nullopt;
}

bool install_mcp_for_agent(std::string_view agent, const stdfs::path& root) {
    const std::optional<Place> place = place_for(agent, root);
    if (!place)
        return false;
    (void)install_at(*place, root);
    return true;
}

void install_mcp_for_agents(const stdfs::path& root,
                            const std::optional<std::vector<std::string>>& agents) {
    if (!agents) {
        (void)install_at(*place_for(agent_kinds::facts(agent_kinds::Agent::ClaudeCode).key, root),
                         root);
        return;
    }
    FirstFailure failures;
    for (const auto& agent : *agents)
        failures.run([&] { (void)install_mcp_for_agent(agent, root); });
    failures.rethrow();
}

bool install_korvid_entry(const stdfs::path& root, const Json& /*project_id*/,
                          std::string_view /*api_url*/, std::string_view /*api_key*/) {
    return install_at(*place_for(agent_kinds::facts(agent_kinds::Agent::ClaudeCode).key, root),
                      root);
}

bool user_level_entry(std::string_view agent) {
    const auto place = place_for(agent, {});
    return place && place->user_level;
}

void remove_mcp_for_agents(const stdfs::path& root,
                           const std::optional<std::vector<std::string>>& agents) {
    FirstFailure failures;
    for (const auto& entry : WORKSPACE_FILES)
        failures.run([&] { (void)remove_at(*place_for(entry.agent, root), root); });
    bool codex = false;
    if (agents)
        for (const auto& agent : *agents)
            codex = codex || is_codex(agent);
    if (codex)
        failures.run([&] {
            (void)remove_at(
                *place_for(agent_kinds::facts(agent_kinds::Agent::CodexCli).file_key, root), root);
        });
    failures.rethrow();
}

std::string not_added_reason(const std::exception& error) {
    const auto* failed = dynamic_cast<const stdfs::filesystem_error*>(&error);
    if (!failed)
        return error.what();
    std::string reason = failed->code().message() + "; it was left as it is";
    return failed->path1().empty() ? reason : failed->path1().string() + ": " + reason;
}

std::optional<stdfs::path> find_mcp_config(const stdfs::path& dir) {
    std::error_code ec;
    if (stdfs::path here = dir / ".mcp.json"; stdfs::is_regular_file(here, ec))
        return here;
    if (const auto root = repo::find_repo_root(dir)) {
        if (stdfs::path there = *root / ".mcp.json"; stdfs::is_regular_file(there, ec))
            return there;
    }
    return std::nullopt;
}

bool holds_korvid_entry(std::string_view text) {
    const std::optional<Json> doc = json::parse(text);
    if (!doc || !doc->is_object())
        return false;
    const auto servers = doc->find("mcpServers");
    if (servers == doc->end() || !servers->is_object())
        return false;
    const auto existing = servers->find(SERVER_NAME);
    return existing != servers->end() && is_ours(*existing);
}

namespace detail {

bool is_korvid_command(std::string_view command) {
    return stdfs::path(command).filename() == "korvid";
}

std::optional<std::string> json_with_entry(std::string_view text, std::string_view name) {
    Json doc = parse_object(text, name);
    const auto servers = doc.find("mcpServers");
    if (servers != doc.end()) {
        if (!servers->is_object())
            throw RegistrationError(std::string(name) +
                                    ": \"mcpServers\" is not a mapping; it was left as it is");
        const auto existing = servers->find(SERVER_NAME);
        if (existing != servers->end()) {
            if (!is_ours(*existing))
                throw RegistrationError(std::string(name) +
                                        ": its \"korvid\" server runs another program; it was "
                                        "left as it is");
            if (*existing == korvid_entry())
                return std::nullopt;
        }
    }
    doc["mcpServers"][std::string(SERVER_NAME)] = korvid_entry();
    return dump(doc);
}

std::optional<std::string> json_without_entry(std::string_view text, std::string_view name) {
    Json doc = parse_object(text, name);
    const auto servers = doc.find("mcpServers");
    if (servers == doc.end() || !servers->is_object())
        return std::nullopt;
    const auto existing = servers->find(SERVER_NAME);
    if (existing == servers->end() || !is_ours(*existing))
        return std::nullopt;
    servers->erase(existing);
    if (servers->empty())
        doc.erase(servers);
    return dump(doc);
}

} // namespace detail

} // namespace korvid::mcp_registration
