#include "korvid/platform/stagedhash.hpp"

#include "korvid/support/hash.hpp"
#include "korvid/support/process.hpp"

namespace korvid::stagedhash {

namespace {

namespace stdfs = std::filesystem;

// A patch larger than this is not hashed at all rather than hashed cut short.
constexpr std::size_t MAX_PATCH_BYTES = std::size_t{256} * 1024 * 1024;

// Plain git, with the caller's settings and environment: the commit side is hashed by a
// plain `git diff-tree` run, and pinning anything here alone would break the equality.
process::RunResult run_git(const stdfs::path& root, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions options;
    options.cwd = root;
    options.timeout_seconds = 10.0;
    options.max_output = MAX_PATCH_BYTES;
    return process::run(argv, options);
}

std::optional<std::string> digest_of(const process::RunResult& result) {
    if (!result.ok() || result.out.size() >= MAX_PATCH_BYTES)
        return std::nullopt;
    return detail::digest_of_patch(result.out);
}

std::optional<std::string> staged_against(const stdfs::path& root, const std::string& tree) {
    std::vector<std::string> args{"diff-index"};
    const auto options = detail::patch_options();
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--cached", tree, "--"});
    return digest_of(run_git(root, args));
}

// The empty tree of the repository's object format.
std::optional<std::string> empty_tree(const stdfs::path& root) {
    const auto result = run_git(root, {"hash-object", "-t", "tree", "/dev/null"});
    if (!result.ok())
        return std::nullopt;
    auto id = result.out.substr(0, result.out.find_first_of("\r\n"));
    if (id.empty())
        return std::nullopt;
    return id;
}

} // namespace

namespace detail {

std::vector<std::string> patch_options() {
    return {"-p", "-M"};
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

std::string staged_diff_hash_command() {
    std::string command = "git diff-index";
    for (const auto& option : detail::patch_options())
        command += " " + option;
    command += " --cached \"$(git rev-parse -q --verify 'HEAD^{commit}' || git hash-object -t tree "
               "/dev/null)\" -- | perl -pe 's/\\r\\n/\\n/g' | shasum -a 256 | cut -d' ' -f1";
    return command;
}

std::optional<std::string> get_staged_diff_hash(const stdfs::path& root) {
    if (auto digest = staged_against(root, "HEAD"))
        return digest;
    // Only an unborn HEAD falls back to the empty tree; any other failure stays a failure.
    const auto head = run_git(root, {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
    if (!head.started || head.timed_out || head.exit_code != 1)
        return std::nullopt;
    const auto tree = empty_tree(root);
    if (!tree)
        return std::nullopt;
    return staged_against(root, *tree);
}

std::optional<std::string> commit_diff_hash(const stdfs::path& root, std::string_view commit) {
    if (commit.empty() || commit.front() == '-')
        return std::nullopt;
    std::vector<std::string> args{"diff-tree"};
    const auto options = detail::patch_options();
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--no-commit-id", "--root", "--diff-merges=first-parent",
                             std::string(commit), "--"});
    return digest_of(run_git(root, args));
}

} // namespace korvid::stagedhash
