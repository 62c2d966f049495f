#include "korvid/platform/staged_hash.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/support/hash.hpp"

#include <optional>
#include <string_view>

namespace korvid::staged_hash {

namespace {

namespace stdfs = std::filesystem;

// A patch larger than this is not hashed at all rather than hashed cut short.
constexpr std::size_t MAX_PATCH_BYTES = std::size_t{256} * 1024 * 1024;

git_runner::GitResult run_git(const stdfs::path& root, const std::vector<std::string>& args) {
    git_runner::GitOptions options;
    options.max_output = MAX_PATCH_BYTES;
    return git_runner::run(root, args, options);
}

// `git -c ... <subcommand> <patch options>`: the pinned form of either side.
std::vector<std::string> patch_command(const char* subcommand) {
    auto args = detail::patch_config_args();
    args.emplace_back(subcommand);
    const auto options = detail::patch_options();
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

std::optional<std::string> digest_of(const git_runner::GitResult& result) {
    if (!result.ok())
        return std::nullopt;
    return detail::digest_of_patch(result.out);
}

std::optional<std::string> staged_against(const stdfs::path& root, const std::string& tree) {
    auto args = patch_command("diff-index");
    args.insert(args.end(), {"--cached", tree, "--"});
    return digest_of(run_git(root, args));
}

} // namespace

namespace detail {

std::vector<std::string> patch_config_args() {
    // Read by plumbing too: quoting of paths outside ASCII, the size above which a file is
    // shown as binary, and whether an empty context line keeps its leading space.
    return {"-c", "core.quotePath=true",          "-c", "core.bigFileThreshold=512m",
            "-c", "diff.suppressBlankEmpty=false"};
}

std::vector<std::string> patch_options() {
    // Each is git's default for plumbing, spelled out so that no setting of the day moves it;
    // an entry added with `git add -N` is not part of the commit, so it stays out here too.
    return {"-p",
            "-M",
            "-l1000",
            "--full-index",
            "--unified=3",
            "--inter-hunk-context=0",
            "--diff-algorithm=myers",
            "--indent-heuristic",
            "--src-prefix=a/",
            "--dst-prefix=b/",
            "--no-relative",
            "--no-color",
            "--no-ext-diff",
            "--no-textconv",
            "--ignore-submodules=none",
            "--ita-invisible-in-index"};
}

std::string digest_of_patch(std::string_view patch) {
    hash::Sha256 digest;
    std::size_t start = 0;
    while (start < patch.size()) {
        const auto cr = patch.find("\r\n", start);
        if (cr == std::string_view::npos) {
            digest.update(patch.substr(start));
            break;
        }
        digest.update(patch.substr(start, cr - start));
        start = cr + 1; // keep the LF, drop the CR
    }
    return digest.hex_digest();
}

} // namespace detail

namespace {

// One side's patch as a shell command: the pinned form, `rest` after the options. The options
// hold no character the shell treats specially, so they stand unquoted.
std::string shell_patch_command(const char* subcommand, std::string_view rest) {
    std::string command = "GIT_DIFF_OPTS= git";
    for (const auto& arg : patch_command(subcommand))
        command += " " + arg;
    command += " ";
    command += rest;
    return command;
}

// The same as a shell pipeline that prints its digest as sha256sum prints one, the digest
// its first word: `digest` folds CR LF as digest_of_patch folds it and hashes.
std::string shell_digest_line_command(const char* subcommand, std::string_view rest,
                                      std::string_view digest) {
    return shell_patch_command(subcommand, rest) + " -- | " + std::string(digest);
}

// The same as a shell pipeline that prints the digest alone.
std::string shell_digest_command(const char* subcommand, std::string_view rest,
                                 std::string_view digest) {
    return shell_digest_line_command(subcommand, rest, digest) + " | cut -d' ' -f1";
}

// The digest of the command an agent is shown, made wherever Perl is.
constexpr std::string_view SHOWN_DIGEST = "perl -pe 's/\\r\\n/\\n/g' | shasum -a 256";
// The one korvid's hooks make on every gated commit, with the programs that start fastest:
// coreutils' sha256sum starts in a millisecond where shasum, a Perl script, takes twenty (it
// stands in where there is no sha256sum, as on macOS). git ends every line of a patch with a
// line feed, so a CR at a line's end is one before a line feed; the CR is given to sed as the
// byte itself, which every sed reads, and the C locale takes the bytes as they are.
constexpr std::string_view HOOK_DIGEST =
    "LC_ALL=C sed \"s/$(printf '\\r')\\$//\" | { sha256sum 2>/dev/null || shasum -a 256; }";

std::string staged_against_command(std::string_view base, std::string_view digest) {
    return shell_digest_command("diff-index", "--cached " + std::string(base), digest);
}

// The options of the form that reads its commits on standard input (the single form's, less
// --no-commit-id: each patch comes after a line holding its commit's id).
std::vector<std::string> stdin_form_options() {
    return {"--root", "--diff-merges=first-parent", "--always", "--stdin"};
}

} // namespace

std::string staged_diff_hash_command() {
    return staged_against_command("\"$(git rev-parse -q --verify 'HEAD^{commit}' || git "
                                  "hash-object -t tree /dev/null)\"",
                                  SHOWN_DIGEST);
}

std::string staged_diff_hash_hook_command(std::string_view base) {
    return shell_digest_line_command("diff-index", "--cached " + std::string(base), HOOK_DIGEST);
}

std::string commits_patch_command() {
    std::string rest;
    for (const auto& option : stdin_form_options())
        rest += (rest.empty() ? "" : " ") + option;
    return shell_patch_command("diff-tree", rest);
}

std::string commit_diff_hash_command(std::string_view commit) {
    return shell_digest_line_command(
        "diff-tree", "--no-commit-id --root --diff-merges=first-parent " + std::string(commit),
        HOOK_DIGEST);
}

std::optional<std::string> get_staged_diff_hash(const stdfs::path& root) {
    if (auto digest = staged_against(root, "HEAD"))
        return digest;
    // Only an unborn HEAD falls back to the empty tree; any other failure stays a failure.
    if (!git_runner::head_unborn(root))
        return std::nullopt;
    const auto tree = git_runner::empty_tree(root);
    if (!tree)
        return std::nullopt;
    return staged_against(root, *tree);
}

std::optional<std::string> commit_diff_hash(const stdfs::path& root, std::string_view commit) {
    if (commit.empty() || commit.front() == '-')
        return std::nullopt;
    auto args = patch_command("diff-tree");
    args.insert(args.end(), {"--no-commit-id", "--root", "--diff-merges=first-parent",
                             std::string(commit), "--"});
    return digest_of(run_git(root, args));
}

namespace {

// A full object id as git prints it: 40 (SHA-1) or 64 (SHA-256) lower-case hex characters.
bool is_full_id(std::string_view id) noexcept {
    if (id.size() != 40 && id.size() != 64)
        return false;
    return id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Cuts diff-tree's --stdin output into one patch per commit while it is read, hashing each
// patch as its lines arrive, so no window is held whole. Each commit's section starts with
// its id on a line of its own (--always prints it for an empty patch too); no patch line can
// be a bare id, since every line of a patch starts with a header word or a marker (' ', '+',
// '-', '\\'). The ids come back in the order they were fed, so a section ends exactly where
// the next expected id line stands. Each section is hashed as digest_of_patch hashes it: a
// CR before a line feed is dropped.
class SectionDigests {
  public:
    explicit SectionDigests(const std::vector<std::string>& ids) : ids_(ids) {}

    void feed(std::string_view chunk) {
        while (!chunk.empty()) {
            const auto end = chunk.find('\n');
            if (end == std::string_view::npos) {
                partial_.append(chunk);
                return;
            }
            if (partial_.empty()) {
                line(chunk.substr(0, end));
            } else {
                partial_.append(chunk.substr(0, end));
                line(partial_);
                partial_.clear();
            }
            chunk.remove_prefix(end + 1);
        }
    }

    // The digests, one per id; absent when the output was not one section per id.
    std::optional<std::vector<std::string>> finish() {
        if (current_) {
            current_->update(partial_); // a last line without a line feed, as it stands
            digests_.push_back(current_->hex_digest());
        }
        if (broken_ || digests_.size() != ids_.size())
            return std::nullopt;
        return std::move(digests_);
    }

  private:
    void line(std::string_view text) {
        const std::size_t started = digests_.size() + (current_ ? 1 : 0);
        if (started < ids_.size() && text == ids_[started]) {
            if (current_)
                digests_.push_back(current_->hex_digest());
            current_.emplace();
            return;
        }
        if (!current_) {
            broken_ = true;
            return;
        }
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        current_->update(text);
        current_->update("\n");
    }

    const std::vector<std::string>& ids_;
    std::vector<std::string> digests_;
    std::optional<hash::Sha256> current_;
    std::string partial_;
    bool broken_ = false;
};

} // namespace

std::optional<std::vector<std::string>>
commit_diff_hashes(const stdfs::path& root, const std::vector<std::string>& commits) {
    if (commits.empty())
        return std::vector<std::string>{};
    std::string input;
    for (const auto& id : commits) {
        if (!is_full_id(id))
            return std::nullopt;
        input += id;
        input += '\n';
    }
    // The id lines are where the cut goes.
    auto args = patch_command("diff-tree");
    const auto options_read = stdin_form_options();
    args.insert(args.end(), options_read.begin(), options_read.end());
    SectionDigests sections(commits);
    git_runner::GitOptions options;
    options.max_output = MAX_PATCH_BYTES;
    options.input = std::move(input);
    options.on_out = [&sections](std::string_view chunk) { sections.feed(chunk); };
    const auto result = git_runner::run(root, args, options);
    if (!result.ok())
        return std::nullopt;
    return sections.finish();
}

std::optional<std::string> change_diff_hash(const stdfs::path& root, std::string_view from,
                                            std::string_view to) {
    if (!is_full_id(from) || !is_full_id(to))
        return std::nullopt;
    auto args = patch_command("diff-tree");
    args.insert(args.end(), {"--no-commit-id", std::string(from), std::string(to), "--"});
    return digest_of(run_git(root, args));
}

} // namespace korvid::staged_hash
