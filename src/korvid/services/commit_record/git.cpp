#include "korvid/services/commit_record/git.hpp"

#include "korvid/platform/gitrunner.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/failsoft.hpp"
#include "korvid/support/text.hpp"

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
        const auto result = gitrunner::run(cwd ? *cwd : stdfs::current_path(), full);
        if (!result.ok()) {
            logger().debug("git {} failed: {}", args.empty() ? "" : args.front(),
                           result.started ? text::strip(result.err) : result.reason);
            return {};
        }
        return std::string(text::strip(result.out));
    } catch (const std::exception&) {
        // A vanished current directory or a failed spawn is one more way for git to fail.
        failsoft::fell_back(logger(), "git could not run");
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

bool is_valid_commit_hash(std::string_view value) noexcept {
    if (value.size() != 40 && value.size() != 64)
        return false;
    for (const char c : value)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace korvid::commit_record::detail
