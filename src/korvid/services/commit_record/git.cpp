#include "korvid/services/commit_record/git.hpp"

#include "korvid/platform/git_runner.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/text/text.hpp"

#include <charconv>
#include <exception>

namespace korvid::commit_record::detail {

namespace {

PrefetchedGit*& innermost_prefetch() {
    thread_local PrefetchedGit* innermost = nullptr;
    return innermost;
}

std::string key_of(const stdfs::path& cwd) {
    return cwd.lexically_normal().string();
}

} // namespace

PrefetchedGit::PrefetchedGit() : outer_(innermost_prefetch()) {
    innermost_prefetch() = this;
}

PrefetchedGit::~PrefetchedGit() {
    // Unlinked wherever it sits in this thread's chain: a scope held in an optional or behind
    // a pointer may end before one made after it, and neither may leave a dead scope linked.
    for (PrefetchedGit** link = &innermost_prefetch(); *link != nullptr; link = &(*link)->outer_) {
        if (*link == this) {
            *link = outer_;
            return;
        }
    }
}

void PrefetchedGit::add(const stdfs::path& cwd, std::vector<std::string> args, std::string answer) {
    answers_.insert_or_assign({key_of(cwd), std::move(args)}, std::move(answer));
}

const std::string* PrefetchedGit::find(const stdfs::path& cwd,
                                       const std::vector<std::string>& args) const {
    const auto key = std::make_pair(key_of(cwd), args);
    for (const PrefetchedGit* scope = this; scope != nullptr; scope = scope->outer_)
        if (const auto found = scope->answers_.find(key); found != scope->answers_.end())
            return &found->second;
    return nullptr;
}

std::string git(const std::vector<std::string>& args, const std::optional<stdfs::path>& cwd) {
    if (const PrefetchedGit* prefetched = innermost_prefetch(); prefetched != nullptr && cwd)
        if (const std::string* answer = prefetched->find(*cwd, args))
            return *answer;
    try {
        // A user's log.showSignature would put the signature check's report into the answer
        // of every history query (log, show) of a signed commit.
        std::vector<std::string> full{"-c", "log.showSignature=false"};
        full.insert(full.end(), args.begin(), args.end());
        const auto result = git_runner::run(cwd ? *cwd : stdfs::current_path(), full);
        if (!result.ok()) {
            logger().debug("git {} failed: {}", args.empty() ? "" : args.front(),
                           result.started ? text::strip(result.err) : result.reason);
            return {};
        }
        return std::string(text::strip(result.out));
    } catch (const std::exception&) {
        // A vanished current directory or a failed spawn is one more way for git to fail.
        fail_soft::fell_back(logger(), "git could not run");
        return {};
    }
}

std::string git_rev_parse(const std::vector<std::string>& args,
                          const std::optional<stdfs::path>& cwd) {
    std::vector<std::string> full{"rev-parse"};
    full.insert(full.end(), args.begin(), args.end());
    auto answer = git(full, cwd);
    return answer.empty() ? std::string("unknown") : answer;
}

bool tracked_unchanged(const stdfs::path& repo_root, const std::string& rel) {
    try {
        // One entry tagged H is a tracked file; a second one tagged C says the file differs
        // from what git has.
        const auto listed = git_runner::run(
            repo_root, {"ls-files", "-z", "-t", "-c", "-m", "--", ":(literal)" + rel});
        if (!listed.ok()) {
            logger().debug("git ls-files failed: {}",
                           listed.started ? text::strip(listed.err) : listed.reason);
            return false;
        }
        return listed.out == "H " + rel + std::string(1, '\0');
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "git could not run");
        return false;
    }
}

namespace {

// What `git cat-file <mode>` answers to the names of `input`, whole; absent when git fails.
// The whole answer is kept, however long a tracked log grows: one cut short would tell
// nothing, and hold back every line for good.
std::optional<std::string> cat_file(const stdfs::path& repo_root, const std::string& mode,
                                    const std::string& input) {
    git_runner::GitResult result;
    try {
        result = git_runner::run(repo_root, {"cat-file", mode},
                                 {.max_output = SIZE_MAX, .input = input});
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "git could not run");
        return std::nullopt;
    }
    if (!result.ok()) {
        logger().debug("git cat-file failed: {}",
                       result.started ? text::strip(result.err) : result.reason);
        return std::nullopt;
    }
    return std::move(result.out);
}

} // namespace

std::optional<std::vector<std::optional<std::string>>>
tracked_contents(const stdfs::path& repo_root, const std::vector<std::string>& rels) {
    std::string names;
    for (const auto& rel : rels) {
        if (rel.empty() || rel.find('\n') != std::string::npos)
            return std::nullopt;
        names += ":" + rel + "\n";
    }
    // ":<path>" names the index's entry; the answers come back in the order asked, each a
    // header line, then (for an entry git has) the bytes and a line feed.
    const auto answer = cat_file(repo_root, "--batch", names);
    if (!answer)
        return std::nullopt;
    const std::string_view out = *answer;
    std::vector<std::optional<std::string>> contents;
    std::size_t at = 0;
    for (const auto& rel : rels) {
        const std::size_t end = out.find('\n', at);
        if (end == std::string_view::npos)
            return std::nullopt;
        const std::string_view header = out.substr(at, end - at);
        at = end + 1;
        if (header == ":" + rel + " missing") {
            contents.emplace_back();
            continue;
        }
        // "<object id> <type> <size>"
        const std::size_t last = header.rfind(' ');
        if (last == std::string_view::npos || header.find(' ') == last)
            return std::nullopt;
        const std::string_view digits = header.substr(last + 1);
        std::size_t size = 0;
        const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
        if (ec != std::errc() || stop != digits.data() + digits.size() || size > out.size() - at ||
            out.size() - at - size < 1 || out[at + size] != '\n')
            return std::nullopt;
        contents.emplace_back(std::string(out.substr(at, size)));
        at += size + 1;
    }
    if (at != out.size())
        return std::nullopt;
    return contents;
}

std::optional<std::unordered_set<std::string>> commits_held(const stdfs::path& repo_root,
                                                            const std::vector<std::string>& shas) {
    std::unordered_set<std::string> held;
    std::string names;
    for (const auto& sha : shas) {
        if (!is_valid_commit_hash(sha))
            continue;
        names += sha + "\n";
    }
    if (names.empty())
        return held;
    const auto answer = cat_file(repo_root, "--batch-check", names);
    if (!answer)
        return std::nullopt;
    // "<object id> <type> <size>" for an object git has, "<name> missing" for one it lacks.
    for (const std::string_view line : text::split(*answer, "\n")) {
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos)
            continue;
        const std::string_view rest = line.substr(space + 1);
        if (rest.starts_with("commit "))
            held.emplace(line.substr(0, space));
    }
    return held;
}

bool is_valid_commit_hash(std::string_view value) noexcept {
    if (value.size() != 40 && value.size() != 64)
        return false;
    for (const char c : value)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace korvid::commit_record::detail
