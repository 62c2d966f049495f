// The upload of change-spec deltas named by the attestation a sync consumed, and the move of
// older change specs' delta folders the sync runs first.
//
// Change specs are committed, so their folders and files come from whoever pushed them. A
// symbolic link among them (`deltas/x.md -> ~/.ssh/id_ed25519`) would have us upload any file
// of this machine: a change spec with a link, or with a path that resolves outside the
// repository, is refused whole, as is one with a file that cannot be read as UTF-8 text.
// Every file of a change spec is read before its first request, so a refusal sends nothing.

#include "korvid/commands/sync/sync.hpp"

#include "korvid/display/output.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/protocol/api/specs.hpp"
#include "korvid/services/spec_migration.hpp"
#include "korvid/services/spec_templates.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/member.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/tools/path_guard/path_guard.hpp"
#include "korvid/tools/vcs_kit.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace korvid::sync::detail {

namespace {

using console::escape;

constexpr std::array<std::string_view, 3> COMPANIONS{"proposal", "design", "tasks"};

// A change spec that cannot be sent as it stands: the warning says why.
struct Refusal {
    std::string warning;
};

struct DeltaFile {
    std::string domain;
    std::string text;
};

struct ChangeSpecFiles {
    std::vector<DeltaFile> deltas;
    std::vector<std::pair<std::string, std::string>> companions; // key, text
};

// The path relative to the repository root, as the messages show it.
std::string shown(const stdfs::path& repo_root, const stdfs::path& path) {
    return path.lexically_relative(repo_root).string();
}

class SpecReader {
  public:
    SpecReader(const stdfs::path& repo_root, const stdfs::path& resolved_root, std::string slug)
        : repo_root_(repo_root), resolved_root_(resolved_root), slug_(std::move(slug)) {}

    // A folder or file of the change spec that is a link or leads outside the repository.
    void confine(const stdfs::path& path) const {
        const path_guard::Resolved resolved = path_guard::resolve(path.native());
        if (is_link(path) || !resolved.ok() ||
            !path_guard::is_within(resolved.path, resolved_root_))
            throw escaped(path);
    }

    // The file's text with its line ends made line feeds.
    [[nodiscard]] std::string read(const stdfs::path& path) const {
        confine(path);
        const path_guard::Resolved resolved = path_guard::resolve(path.native());
        path_guard::ConfinedFile file = path_guard::open_confined(resolved.path, resolved_root_);
        if (file.status == path_guard::OpenStatus::Escaped)
            throw escaped(path); // swapped for a link since the check
        std::string bytes;
        int error = file.status == path_guard::OpenStatus::Opened ? 0 : file.error_number;
        if (error == 0 && !S_ISREG(file.info.st_mode))
            error = EINVAL;
        if (error == 0)
            error = path_guard::read_all(file.fd.get(), bytes);
        if (error != 0)
            throw Refusal{"Could not read " + shown(repo_root_, path) + " of change spec " +
                          text::quoted(slug_) + ": " + std::strerror(error) + " — skipping"};
        if (!text::is_valid_utf8(bytes))
            throw Refusal{shown(repo_root_, path) + " of change spec " + text::quoted(slug_) +
                          " is not UTF-8 text — skipping"};
        return path_guard::normalize_newlines(bytes);
    }

  private:
    [[nodiscard]] Refusal escaped(const stdfs::path& path) const {
        return {"Refusing to upload change spec " + text::quoted(slug_) + ": " +
                shown(repo_root_, path) +
                " is a symbolic link or leads outside the repository — skipping"};
    }

    const stdfs::path& repo_root_;
    const stdfs::path& resolved_root_;
    std::string slug_;
};

// The delta files directly inside the folder whose names end in ".md", in listing order.
std::vector<stdfs::path> list_delta_files(const SpecReader& reader, const stdfs::path& source_dir,
                                          const stdfs::path& repo_root, const std::string& slug) {
    std::vector<stdfs::path> files;
    std::error_code ec;
    stdfs::directory_iterator it(source_dir, ec);
    if (ec)
        throw Refusal{"Could not read " + shown(repo_root, source_dir) + " of change spec " +
                      text::quoted(slug) + ": " + ec.message() + " — skipping"};
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        const stdfs::path& path = it->path();
        if (!path.filename().string().ends_with(".md"))
            continue;
        if (is_link(path))
            reader.confine(path);
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == stdfs::file_type::regular)
            files.push_back(path);
    }
    if (ec)
        throw Refusal{"Could not read " + shown(repo_root, source_dir) + " of change spec " +
                      text::quoted(slug) + ": " + ec.message() + " — skipping"};
    return files;
}

void report(const std::string& slug, const std::vector<std::string>& uploaded,
            const std::vector<std::string>& unchanged, const std::vector<std::string>& archived) {
    const auto count = [](const std::vector<std::string>& list) {
        return static_cast<long long>(list.size());
    };
    const std::string name = escape(slug);
    const int kinds = int(!uploaded.empty()) + int(!unchanged.empty()) + int(!archived.empty());
    if (kinds == 0)
        return;
    if (kinds == 1 && !uploaded.empty()) {
        output::success(name + " — uploaded " + std::to_string(count(uploaded)) + " " +
                        plural(count(uploaded)) + " (pending PR merge)");
    } else if (kinds == 1 && !unchanged.empty()) {
        output::success(name + " — " + std::to_string(count(unchanged)) + " " +
                        plural(count(unchanged)) + " tracked");
    } else if (kinds == 1) {
        output::success(name + " — already merged (" + std::to_string(count(archived)) + " " +
                        plural(count(archived)) + ")");
    } else {
        std::vector<std::string> parts;
        if (!uploaded.empty())
            parts.push_back(std::to_string(count(uploaded)) + " uploaded");
        if (!unchanged.empty())
            parts.push_back(std::to_string(count(unchanged)) + " tracked");
        if (!archived.empty())
            parts.push_back(std::to_string(count(archived)) + " already merged");
        std::string joined;
        for (const std::string& part : parts)
            joined += (joined.empty() ? "" : ", ") + part;
        output::success(name + " — " + joined);
    }
}

bool status_is(const Json& answer, std::string_view status) {
    return answer.is_object() && answer.contains("status") && answer.at("status").is_string() &&
           answer.at("status").get_ref<const std::string&>() == status;
}

// Reads every file of one change spec, or refuses it; warnings for specs that have nothing.
std::optional<ChangeSpecFiles> gather(const stdfs::path& repo_root,
                                      const stdfs::path& resolved_root, const std::string& slug) {
    const stdfs::path feature_dir = paths::changes_dir(repo_root) / slug;
    const std::string name = escape(slug);
    std::error_code ec;
    if (!stdfs::is_directory(feature_dir, ec)) {
        output::warning("Referenced change spec '" + name +
                        "' not found in .korvid/changes/ — skipping");
        return std::nullopt;
    }
    const SpecReader reader(repo_root, resolved_root, slug);
    reader.confine(feature_dir);

    stdfs::path source_dir = feature_dir / "deltas";
    if (!fs::present(source_dir, fs::Links::refuse)) {
        source_dir = feature_dir / "specs";
        if (!fs::present(source_dir, fs::Links::refuse)) {
            output::warning("Change spec '" + name + "' has no delta specs — skipping");
            return std::nullopt;
        }
        output::warning("Change spec '" + name +
                        "' uses legacy 'specs/' folder — rename it to 'deltas/' (korvid sync "
                        "auto-migrates when no 'deltas/' folder already exists)");
    }
    reader.confine(source_dir);

    const std::vector<stdfs::path> files = list_delta_files(reader, source_dir, repo_root, slug);
    if (files.empty()) {
        output::warning("Change spec '" + name + "' has no delta specs in " +
                        escape(shown(repo_root, source_dir)) + " — skipping");
        return std::nullopt;
    }
    ChangeSpecFiles spec;
    for (const stdfs::path& file : files) {
        std::string stem = file.filename().string();
        stem.resize(stem.size() - 3);
        std::string text = reader.read(file);
        if (spec_templates::is_stub(stem, text))
            continue;
        spec.deltas.push_back({stem == "delta" ? std::string("general") : stem, std::move(text)});
    }
    for (std::string_view key : COMPANIONS) {
        const stdfs::path file = feature_dir / (std::string(key) + ".md");
        if (fs::present(file, fs::Links::refuse))
            spec.companions.emplace_back(std::string(key), reader.read(file));
    }
    return spec;
}

void upload_change_spec(std::string_view api_key, std::string_view api_url,
                        const api::Id& project_id, const std::string& slug,
                        const ChangeSpecFiles& spec, const std::optional<std::string>& branch) {
    std::vector<std::string> uploaded;
    std::vector<std::string> unchanged;
    std::vector<std::string> archived;
    std::vector<std::pair<std::string, Json>> unexpected;
    std::vector<std::pair<std::string, std::string>> failed;

    for (const DeltaFile& delta : spec.deltas) {
        Json payload = Json::object();
        payload["domain"] = delta.domain;
        payload["delta"] = delta.text;
        if (branch && !branch->empty())
            payload["branch_name"] = *branch;
        for (const auto& [key, text] : spec.companions)
            payload[key] = text;
        Json answer;
        try {
            answer = api::upload_change_spec_deltas(api_key, api_url, project_id, slug, payload);
        } catch (const std::exception& error) {
            failed.emplace_back(delta.domain, error.what());
            continue;
        }
        if (status_is(answer, "archived"))
            archived.push_back(delta.domain);
        else if (json::present(answer, "skipped"))
            unchanged.push_back(delta.domain);
        else if (status_is(answer, "active") || json::present(answer, "merged"))
            uploaded.push_back(delta.domain);
        else
            unexpected.emplace_back(delta.domain, std::move(answer));
    }

    report(slug, uploaded, unchanged, archived);
    const std::string name = escape(slug);
    for (const auto& [domain, error] : failed)
        output::warning("  " + name + "/" + escape(domain) + ": upload failed — " + escape(error));
    for (const auto& [domain, answer] : unexpected)
        output::warning("  " + name + "/" + escape(domain) + ": unexpected response " +
                        escape(json::dump_default(answer)));
}

} // namespace

std::string plural(long long n) {
    return n == 1 ? "delta" : "deltas";
}

void upload_pending_deltas(std::string_view api_key, std::string_view api_url,
                           const stdfs::path& repo_root, const api::Id& project_id,
                           const std::vector<std::string>& change_spec_slugs) {
    if (change_spec_slugs.empty() || !fs::present(paths::changes_dir(repo_root), fs::Links::refuse))
        return;
    const std::optional<std::string> branch = vcs_kit::get_current_branch(repo_root);
    output::console().println("  [dim]change specs[/dim]");

    const path_guard::Resolved resolved_root = path_guard::resolve(repo_root.native());
    for (const std::string& slug : change_spec_slugs) {
        std::optional<ChangeSpecFiles> spec;
        try {
            spec = gather(repo_root, resolved_root.ok() ? resolved_root.path : repo_root, slug);
        } catch (const Refusal& refusal) {
            output::warning(escape(refusal.warning));
            continue;
        }
        if (spec)
            upload_change_spec(api_key, api_url, project_id, slug, *spec, branch);
    }
    output::console().println();
}

spec_migration::MigrationStats auto_migrate_specs_to_deltas(const stdfs::path& repo_root) {
    using spec_migration::FolderOutcome;
    auto stats = spec_migration::migrate_change_specs(
        repo_root, [](const spec_migration::FolderReport& folder) {
            const std::string shown = console::escape(folder.name);
            switch (folder.outcome) {
            case FolderOutcome::both_present:
                output::warning(shown +
                                ": both specs/ and deltas/ exist — manual merge required (keep "
                                "the authoritative content in deltas/ and remove the legacy "
                                "specs/ folder)");
                return;
            case FolderOutcome::rename_failed:
                output::warning(shown + ": rename failed: " + console::escape(folder.error));
                return;
            case FolderOutcome::moved:
                output::console().println("  [green]auto-migrated[/green] " + shown +
                                          "/specs → deltas");
                return;
            }
        });
    // A change-spec root that leads out moves nothing; the sync says so once and goes on.
    if (!stats.refused.empty())
        warnings::warn(stats.refused);
    return stats;
}

} // namespace korvid::sync::detail
