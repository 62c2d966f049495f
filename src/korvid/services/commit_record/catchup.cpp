#include "korvid/services/commit_record/catchup.hpp"

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/platform/git_folder.hpp"
#include "korvid/platform/git_runner.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/services/commit_record/capture.hpp"
#include "korvid/services/commit_record/claims.hpp"
#include "korvid/services/commit_record/git.hpp"
#include "korvid/services/commit_record/log.hpp"
#include "korvid/services/commit_record/pending.hpp"
#include "korvid/services/commit_record/set_up.hpp"
#include "korvid/services/commit_record/unrecorded.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/fs/fs.hpp"
#include "korvid/support/json/json.hpp"
#include "korvid/support/text/text.hpp"
#include "korvid/utils/sidecar_lock.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace korvid::commit_record {

namespace {

// One commit of the listing: its sha, its committer time as git printed it, and (when the
// listing could carry them) the facts capture asks git for, as git would answer them, and
// what the attribution compares: its parents, its committer ("Name <email>") and message;
// and the committer's e-mail alone, which the walk compares with this checkout's.
struct Listed {
    std::string sha;
    std::string time_text;
    std::optional<std::string> facts;
    std::vector<std::string> parents{};
    std::string committer{};
    std::string message{};
    std::string committer_email{};
};

// A commit message as compared: the line breaks around it left out.
std::string_view bare_message(std::string_view text) {
    while (!text.empty() && (text.front() == '\n' || text.back() == '\n'))
        text = text.front() == '\n' ? text.substr(1) : text.substr(0, text.size() - 1);
    return text;
}

// The parents, committer and message field of a listed commit:
// "<parents>\n<committer>\n<committer's e-mail>\n<message>".
void read_lineage(Listed& one, std::string_view field) {
    const auto first = field.find('\n');
    const std::string_view parents = field.substr(0, first);
    for (std::size_t at = 0; at < parents.size();) {
        auto end = parents.find(' ', at);
        if (end == std::string_view::npos)
            end = parents.size();
        if (end > at)
            one.parents.emplace_back(parents.substr(at, end - at));
        at = end + 1;
    }
    if (first == std::string_view::npos)
        return;
    const std::string_view rest = field.substr(first + 1);
    const auto second = rest.find('\n');
    one.committer = std::string(rest.substr(0, second));
    if (second == std::string_view::npos)
        return;
    const std::string_view after = rest.substr(second + 1);
    const auto third = after.find('\n');
    one.committer_email = std::string(after.substr(0, third));
    if (third != std::string_view::npos)
        one.message = std::string(bare_message(after.substr(third + 1)));
}

// A number as a person writes one in a config or git prints one ("1714550000", "1.5");
// absent for anything else.
std::optional<double> read_number(std::string_view text) {
    text = text::strip(text);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    double value = 0;
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// git's answer to a query whose revisions come on its standard input, one a line: a revision
// git does not hold is passed over. Empty when git fails.
std::string git_on_revisions(const stdfs::path& repo_root, std::vector<std::string> args,
                             std::string revisions) {
    std::vector<std::string> full{"-c", "log.showSignature=false"};
    full.insert(full.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
    full.insert(full.end(), {"--ignore-missing", "--stdin", "--"});
    try {
        git_runner::GitOptions options;
        options.input = std::move(revisions);
        const auto result = git_runner::run(repo_root, full, options);
        if (result.ok())
            return std::string(text::strip(result.out));
        logger().debug("git log failed: {}",
                       result.started ? text::strip(result.err) : result.reason);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "git could not run");
    }
    return {};
}

// A history query of `head` with each of `tips` excluded.
std::string log_from(const stdfs::path& repo_root, std::vector<std::string> args,
                     const std::string& head, const std::vector<std::string>& tips) {
    std::string revisions = head + "\n";
    for (const auto& tip : tips)
        revisions += "^" + tip + "\n";
    return git_on_revisions(repo_root, std::move(args), std::move(revisions));
}

// A listing's output cut at NUL, which no sha, time, name or commit message holds (and which
// trimming leaves alone): "" first, then `per_commit` fields per commit; empty when it does
// not read so.
std::vector<std::string_view> nul_fields(std::string_view text, std::size_t per_commit) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\0', start);
        if (end == std::string_view::npos)
            end = text.size();
        fields.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (fields.size() < per_commit + 1 || fields.size() % per_commit != 1 ||
        !fields.front().empty())
        fields.clear();
    return fields;
}

// The commits of `head`'s history that no tip's history holds, newest first. With a `floor`,
// every one git finds committed at that time or later (a walk bounded below by the set-up);
// without one, the newest `limit` (every one when `limit` is 0: the tips bound the listing
// exactly), and `cut` says whether the listing stopped there. Each
// commit comes with what the pass-over rule and the attribution compare: its parents, its
// committer ("Name <email>") and the committer's e-mail; the facts capture asks for come later,
// for the commits the walk captures alone (with_details). Output that does not read cleanly
// makes the listing fall back to the plain form, and capture then asks git for the facts itself.
struct Listing {
    std::vector<Listed> commits;
    bool cut = false;
};

Listing list_commits(const stdfs::path& repo_root, const std::string& head,
                     const std::vector<std::string>& tips, std::optional<double> floor, int limit) {
    std::vector<std::string> bound;
    if (floor)
        bound.push_back("--max-age=" + std::to_string(static_cast<long long>(std::floor(*floor))));
    else if (limit > 0)
        bound.push_back("-n" + std::to_string(limit));
    const auto listing_of = [&](const char* format) {
        std::vector<std::string> args{"log", format};
        args.insert(args.end(), bound.begin(), bound.end());
        return log_from(repo_root, std::move(args), head, tips);
    };
    Listing listing;
    const std::string lineage = listing_of("--format=%x00%H %ct%x00%P%n%cn <%ce>%n%ce");
    const std::vector<std::string_view> fields = nul_fields(lineage, 2);
    bool clean = !fields.empty();
    for (std::size_t i = 1; clean && i + 1 < fields.size(); i += 2) {
        const std::string_view line = fields[i];
        const auto space = line.find(' ');
        Listed one{std::string(line.substr(0, space)),
                   space == std::string_view::npos ? "" : std::string(line.substr(space + 1)),
                   std::nullopt};
        read_lineage(one, fields[i + 1]);
        clean = detail::is_valid_commit_hash(one.sha);
        listing.commits.push_back(std::move(one));
    }
    if (!clean) {
        listing.commits.clear();
        const std::string plain = listing_of("--format=%H %ct %ce");
        for (std::string_view line : text::splitlines(plain)) {
            const auto space = line.find(' ');
            const std::string_view rest =
                space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
            const auto second = rest.find(' ');
            Listed one{std::string(line.substr(0, space)), std::string(rest.substr(0, second)),
                       std::nullopt};
            if (second != std::string_view::npos)
                one.committer_email = std::string(rest.substr(second + 1));
            listing.commits.push_back(std::move(one));
        }
    }
    listing.cut = !floor && limit > 0 && listing.commits.size() >= static_cast<std::size_t>(limit);
    return listing;
}

// The facts capture asks git for and the message, as git would answer them, of the listed
// commits in `wanted`, from one git run over those commits alone. A commit git's answer does
// not give cleanly keeps none: capture asks git itself.
void with_details(const stdfs::path& repo_root, std::vector<Listed>& listed,
                  const std::unordered_set<std::string>& wanted) {
    std::string revisions;
    for (const auto& one : listed)
        if (wanted.count(one.sha) != 0 && one.facts == std::nullopt)
            revisions += one.sha + "\n";
    if (revisions.empty())
        return;
    const std::string rich = git_on_revisions(
        repo_root, {"log", "--no-walk=unsorted", "--format=%x00%H%x00%aI%n%an%n%ae%n%s%x00%B"},
        std::move(revisions));
    const std::vector<std::string_view> fields = nul_fields(rich, 3);
    std::unordered_map<std::string_view, std::pair<std::string_view, std::string_view>> found;
    for (std::size_t i = 1; i + 2 < fields.size(); i += 3)
        found.emplace(text::strip(fields[i]), std::pair{fields[i + 1], fields[i + 2]});
    for (auto& one : listed) {
        const auto hit = wanted.count(one.sha) != 0 ? found.find(one.sha) : found.end();
        if (hit == found.end())
            continue;
        one.facts = std::string(text::strip(hit->second.first));
        one.message = std::string(bare_message(hit->second.second));
    }
}

// The checked tips: commits at which a walk found every commit of the history since the
// set-up (as far as its bound reached) recorded, newest first, kept under the git folder so
// that the next walk lists only what came since. A tip counts only while its own record stands
// here (a regular archive file): a file a template of `git init` planted can hide no commit
// but those behind one recorded here, as the newest recorded commit always did.
constexpr std::string_view CHECKED_TIPS_FILE = "caught-up";
constexpr std::size_t CHECKED_TIPS_KEPT = 8;

bool archived_here(const stdfs::path& repo_root, const std::string& sha) {
    struct stat info {};
    const stdfs::path file = paths::attestations_dir(repo_root) / (sha + ".yaml");
    return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> checked_tips(const stdfs::path& repo_root) {
    std::vector<std::string> tips;
    const auto file = git_folder::file(repo_root, CHECKED_TIPS_FILE);
    struct stat info {};
    if (!file || ::lstat(file->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return tips;
    const auto text = fs::read_file(*file, 41 * CHECKED_TIPS_KEPT);
    if (!text)
        return tips;
    for (std::string_view line : text::splitlines(*text)) {
        std::string sha(text::strip(line));
        if (detail::is_valid_commit_hash(sha) && archived_here(repo_root, sha) &&
            std::find(tips.begin(), tips.end(), sha) == tips.end())
            tips.push_back(std::move(sha));
    }
    return tips;
}

// Puts `head` first among the checked tips; a failure leaves the next walk to list again.
void keep_checked_tip(const stdfs::path& repo_root, const std::string& head,
                      const std::vector<std::string>& tips) {
    const auto file = git_folder::file(repo_root, CHECKED_TIPS_FILE);
    if (!file)
        return;
    std::string text = head + "\n";
    std::size_t kept = 1;
    for (const auto& tip : tips)
        if (tip != head && kept++ < CHECKED_TIPS_KEPT)
            text += tip + "\n";
    try {
        fs::atomic_write(*file, text, {.mode = 0600, .make_parents = true, .parent_mode = 0700});
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "The walked commits were not kept (best-effort)");
    }
}

// The commits of every ref stamped at `floor` or later, with their committer times, from one
// git run: a commit call may have made its commit on another branch, which HEAD's history
// does not hold, and is spent on it all the same.
adapter::CommitTimes commits_on_any_ref(const stdfs::path& repo_root, double floor) {
    const std::string listing =
        detail::git({"log", "--all", "--format=%H %ct",
                     "--max-age=" + std::to_string(static_cast<long long>(std::floor(floor)))},
                    repo_root);
    adapter::CommitTimes commits;
    for (std::string_view line : text::splitlines(listing)) {
        const auto space = line.find(' ');
        if (space == std::string_view::npos)
            continue;
        const auto time = read_number(line.substr(space + 1));
        std::string sha(line.substr(0, space));
        if (time && detail::is_valid_commit_hash(sha))
            commits.emplace_back(std::move(sha), *time);
    }
    return commits;
}

// Where the first `count` lines of `text` end: the position of the line break after them.
std::optional<std::size_t> end_of_lines(std::string_view text, int count) {
    std::size_t at = 0;
    for (int line = 0; line < count; ++line) {
        const auto end = text.find('\n', at);
        if (end == std::string_view::npos)
            return std::nullopt;
        if (line + 1 == count)
            return end;
        at = end + 1;
    }
    return std::nullopt;
}

// Where HEAD stood before a time, by HEAD's reflog read once on first use (newest first, each
// entry "<sha> HEAD@{<seconds>}"): the newest entry stamped before the time's whole second.
// Absent when the reflog holds no entry that early (a fresh clone, an expired log).
std::function<std::optional<std::string>(double)> head_before(const stdfs::path& repo_root) {
    auto entries = std::make_shared<std::optional<std::vector<std::pair<std::string, double>>>>();
    return [repo_root, entries](double time) -> std::optional<std::string> {
        if (!*entries) {
            entries->emplace();
            const std::string listing = detail::git(
                {"log", "-g", "-n10000", "--date=unix", "--format=%H %gd", "HEAD", "--"},
                repo_root);
            for (std::string_view line : text::splitlines(listing)) {
                const auto open = line.find("@{");
                if (line.size() < 42 || line[40] != ' ' || open == std::string_view::npos ||
                    line.back() != '}')
                    continue;
                const std::string sha(line.substr(0, 40));
                const auto stamp = read_number(line.substr(open + 2, line.size() - open - 3));
                if (stamp && detail::is_valid_commit_hash(sha))
                    (*entries)->emplace_back(sha, *stamp);
            }
        }
        for (const auto& [sha, stamp] : **entries) {
            if (stamp < std::floor(time))
                return sha;
        }
        return std::nullopt;
    };
}

// The branch HEAD is on (empty when detached), asked of git once on first use.
std::function<std::string()> current_branch(const stdfs::path& repo_root) {
    auto answer = std::make_shared<std::optional<std::string>>();
    return [repo_root, answer]() -> std::string {
        if (!*answer)
            *answer = std::string(
                text::strip(detail::git({"symbolic-ref", "-q", "--short", "HEAD"}, repo_root)));
        return **answer;
    };
}

// Whether `git pull` rebases in this checkout by its configuration, asked of git once on first
// use: the current branch's `branch.<name>.rebase`, else `pull.rebase` (any value but false).
std::function<bool()> pull_rebases(const stdfs::path& repo_root,
                                   std::function<std::string()> current) {
    auto answer = std::make_shared<std::optional<bool>>();
    return [repo_root, current = std::move(current), answer]() -> bool {
        if (!*answer) {
            auto asked = [&](const std::vector<std::string>& args) {
                return std::string(text::strip(detail::git(args, repo_root)));
            };
            const std::string branch = current();
            std::string value;
            if (!branch.empty())
                value = asked({"config", "--get", "branch." + branch + ".rebase"});
            if (value.empty())
                value = asked({"config", "--get", "pull.rebase"});
            // git reads its booleans whatever their case: `False` does not rebase.
            std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) {
                return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            });
            *answer = !value.empty() && value != "false" && value != "no" && value != "off" &&
                      value != "0";
        }
        return **answer;
    };
}

// What the walk knows of its commits for the adapters' scans: which came in through a merge
// and who made them, this checkout's committer identity (asked of git once, when a scan
// needs it), and the walked commit a rewritten one became (asked of git per name).
std::shared_ptr<const adapter::CommitLineage>
lineage_of(const stdfs::path& repo_root, const std::vector<Listed>& listed,
           const std::unordered_set<std::string>& pending) {
    auto lineage = std::make_shared<adapter::CommitLineage>();
    std::unordered_map<std::string, const Listed*> by_sha;
    for (const auto& one : listed)
        by_sha.emplace(one.sha, &one);
    std::unordered_set<std::string> first_parent_line;
    for (const Listed* at = listed.empty() ? nullptr : &listed.front(); at != nullptr;) {
        if (!first_parent_line.insert(at->sha).second || at->parents.empty())
            break;
        const auto parent = by_sha.find(at->parents.front());
        at = parent == by_sha.end() ? nullptr : parent->second;
    }
    for (const auto& one : listed) {
        if (!one.committer.empty() && first_parent_line.count(one.sha) == 0)
            lineage->merged_in.emplace_back(one.sha, one.committer);
        if (one.parents.size() > 1)
            lineage->first_parents.emplace_back(one.sha, one.parents.front());
    }
    lineage->head_before = head_before(repo_root);
    lineage->branch = current_branch(repo_root);
    lineage->pull_rebases = pull_rebases(repo_root, lineage->branch);

    auto identity = std::make_shared<std::optional<std::optional<std::string>>>();
    lineage->checkout_committer = [repo_root, identity]() -> std::optional<std::string> {
        if (!*identity) {
            // "Name <email> <seconds> <zone>": the identity is what stands before the stamp.
            std::string ident = detail::git({"var", "GIT_COMMITTER_IDENT"}, repo_root);
            for (int field = 0; field < 2; ++field) {
                const auto blank = ident.rfind(' ');
                ident.resize(blank == std::string::npos ? 0 : blank);
            }
            *identity = ident.empty() ? std::nullopt : std::optional<std::string>(ident);
        }
        return **identity;
    };

    // The batch's commits as a rewrite keeps them: author, author date and message.
    struct Kept {
        std::string sha;
        std::string author; // the facts' "<date>\n<name>\n<email>" lines
        std::string message;
    };
    std::vector<Kept> kept;
    for (const auto& one : listed) {
        if (pending.count(one.sha) == 0 || !one.facts || one.committer.empty())
            continue;
        if (const auto end = end_of_lines(*one.facts, 3))
            kept.push_back({one.sha, one.facts->substr(0, *end), one.message});
    }
    lineage->rewritten =
        [repo_root, kept = std::move(kept)](std::string_view name) -> std::optional<std::string> {
        if (kept.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            }))
            return std::nullopt;
        const std::string found = detail::git(
            {"log", "-1", "--format=%aI%n%an%n%ae%n%B", std::string(name) + "^{commit}", "--"},
            repo_root);
        const auto end = end_of_lines(found, 3);
        if (!end)
            return std::nullopt;
        const std::string_view author(found.data(), *end);
        const std::string_view message = bare_message(std::string_view(found).substr(*end + 1));
        std::optional<std::string> became;
        for (const Kept& one : kept) {
            if (one.author != author || one.message != message)
                continue;
            if (became)
                return std::nullopt;
            became = one.sha;
        }
        return became;
    };
    return lineage;
}

// Which shas the log and the archive hold: the archive asked per listed sha (it holds one file
// per recorded commit, so it is never listed whole), the log through the walk's index of it. A
// sha found here is confirmed through already_recorded before the walk passes it (that test also
// restores a line missing beside an archived record); a sha not found here is left to capture,
// which tests again under the lock.
class RecordedSnapshot {
  public:
    explicit RecordedSnapshot(const stdfs::path& repo_root)
        : repo_root_(repo_root), log_path_(paths::log_jsonl(repo_root)) {}

    [[nodiscard]] bool holds(const std::string& sha) const {
        return archived_here(repo_root_, sha) || detail::commit_already_logged(log_path_, sha);
    }

  private:
    const stdfs::path& repo_root_;
    stdfs::path log_path_;
};

using detail::Claim;
using detail::Claims;
using detail::scan_sessions;
using detail::sole_claim;

// What capture will ask git about each walked commit, answered from the walk's two runs: the
// commit's sha and facts came with the listing, and the branch is asked once for all.
void prefetch_capture_queries(detail::PrefetchedGit& prefetched, const stdfs::path& repo_root,
                              const std::vector<Listed>& listed,
                              const std::unordered_set<std::string>& pending,
                              const std::optional<std::string>& branch) {
    const std::vector<std::string> branch_query{"rev-parse", "--abbrev-ref", "HEAD"};
    prefetched.add(repo_root, branch_query,
                   branch ? *branch : detail::git(branch_query, repo_root));
    for (const auto& one : listed) {
        if (pending.count(one.sha) == 0)
            continue;
        if (one.facts)
            prefetched.add(repo_root, detail::commit_facts_query(one.sha),
                           one.sha + "\n" + *one.facts);
    }
}

// Seconds since the epoch, whole seconds (towards zero), of a file's modification time.
std::optional<double> mtime_seconds(const stdfs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<double>(info.st_mtim.tv_sec);
}

// Reads `count` digits at `pos`, moving past them.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    if (pos + count > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

// ":" and two digits at `pos`, when there.
std::optional<int> colon_field(std::string_view text, std::size_t& pos) {
    if (pos >= text.size() || text[pos] != ':')
        return std::nullopt;
    std::size_t at = pos + 1;
    auto value = digits(text, at, 2);
    if (value)
        pos = at;
    return value;
}

// "." and exactly one of the allowed digit counts at `pos`, as a fraction of a second.
std::optional<double> fraction(std::string_view text, std::size_t& pos,
                               std::initializer_list<std::size_t> counts) {
    if (pos >= text.size() || text[pos] != '.')
        return 0.0;
    std::size_t run = 0;
    while (pos + 1 + run < text.size() && text[pos + 1 + run] >= '0' && text[pos + 1 + run] <= '9')
        ++run;
    for (const std::size_t count : counts) {
        if (run == count) {
            std::size_t at = pos + 1;
            const auto value = digits(text, at, count);
            pos = at;
            return *value / std::pow(10.0, static_cast<double>(count));
        }
    }
    return std::nullopt;
}

// HH[:MM[:SS[.fff|.ffffff]]] at `pos`, in seconds.
std::optional<double> time_of_day(std::string_view text, std::size_t& pos,
                                  std::initializer_list<std::size_t> fraction_digits) {
    const auto hours = digits(text, pos, 2);
    if (!hours || *hours > 23)
        return std::nullopt;
    int minutes = 0;
    int seconds = 0;
    double part = 0;
    if (const auto m = colon_field(text, pos)) {
        minutes = *m;
        if (const auto s = colon_field(text, pos)) {
            seconds = *s;
            const auto f = fraction(text, pos, fraction_digits);
            if (!f)
                return std::nullopt;
            part = *f;
        }
    }
    if (minutes > 59 || seconds > 59)
        return std::nullopt;
    return *hours * 3600.0 + minutes * 60.0 + seconds + part;
}

// What one batch of commits to record needs: the listing they came from (empty when they came
// from notes alone), the shas to record in order, the listed commits passed over with their
// times, and the notes of the commits whose own record did not complete.
struct Batch {
    const std::vector<Listed>& listed;
    std::optional<std::string> branch{}; // HEAD's branch, when the walk asked git already
    std::vector<std::string> pending{};
    std::unordered_set<std::string> pending_set{};
    adapter::CommitTimes commit_times{};
    adapter::CommitTimes walked_past{};
    std::unordered_map<std::string, const detail::Noted*> noted{};

    void add(const std::string& sha, std::optional<double> time) {
        if (!pending_set.insert(sha).second)
            return;
        pending.push_back(sha);
        if (time)
            commit_times.emplace_back(sha, *time);
    }
};

// Adds to the batch's commit times what the adapters' scans weigh a claim against: the
// commits walked past and those of other branches that a call may have made instead, and
// the batch's lineage. The earliest commit time of the batch, from which sessions are scanned.
std::optional<double> time_the_batch(const stdfs::path& repo_root, Batch& batch) {
    adapter::CommitTimes& commit_times = batch.commit_times;
    // The earliest commit time of the batch, not the time of the commit listed last: a
    // commit whose committer clock ran ahead would otherwise have the adapters skip the
    // sessions that made the commits above it.
    std::optional<double> since;
    for (const auto& [sha, time] : commit_times)
        if (!since || time < *since)
            since = time;
    // Only a commit inside the producer window before one of the batch's can stand
    // between a call and the batch's commit it would otherwise claim.
    for (auto& [sha, time] : batch.walked_past)
        if (since && time >= *since - adapter::PRODUCER_WINDOW_SECONDS)
            commit_times.emplace_back(std::move(sha), time);
    // Nor can one on any other branch: the call that made it made none of the batch.
    if (since) {
        std::unordered_set<std::string> timed = batch.pending_set;
        for (const auto& [sha, time] : commit_times)
            timed.insert(sha);
        for (auto& [sha, time] :
             commits_on_any_ref(repo_root, *since - adapter::PRODUCER_WINDOW_SECONDS))
            if (timed.insert(sha).second)
                commit_times.emplace_back(std::move(sha), time);
    }
    commit_times.lineage = lineage_of(repo_root, batch.listed, batch.pending_set);
    return since;
}

// How each of the batch's commits is to be captured, in the batch's order: given to the one
// session the adapters' scans claim for it (among the sessions of the agent its note names,
// when it names one; else to that agent without a session), each noted one with its note's
// event. Nothing is written, so none of this needs the log's lock.
std::vector<CaptureOptions> plan_batch(const stdfs::path& repo_root, Batch& batch,
                                       std::string_view source) {
    std::vector<CaptureOptions> plans;
    if (batch.pending.empty())
        return plans;
    const std::optional<double> since = time_the_batch(repo_root, batch);
    const Claims claims = scan_sessions(repo_root, batch.pending, since, batch.commit_times);

    for (const auto& sha : batch.pending) {
        CaptureOptions options{
            .source = std::string(source), .consume_pending = false, .attribute_ambient = false};
        std::optional<std::string> noted_agent;
        if (const auto noted = batch.noted.find(sha); noted != batch.noted.end()) {
            options.event = noted->second->event;
            noted_agent = noted->second->agent;
            options.agent = noted_agent;
            options.agent_made_it = noted_agent.has_value();
        }
        if (const Claim* claim = sole_claim(claims, sha, noted_agent)) {
            options.agent = claim->first;
            options.session_id = claim->second;
        }
        plans.push_back(std::move(options));
    }
    return plans;
}

// Captures the planned batch's commits from `from` up to `to`; capture's questions to git
// about them are answered from the scope the caller holds (prefetch_capture_queries).
std::vector<CaptureResult> capture_planned(const stdfs::path& repo_root, const Batch& batch,
                                           const std::vector<CaptureOptions>& plans,
                                           std::size_t from, std::size_t to) {
    std::vector<CaptureResult> results;
    for (std::size_t i = from; i < to && i < plans.size(); ++i)
        results.push_back(capture_commit(repo_root, batch.pending[i], plans[i]));
    return results;
}

// Records the batch's commits as plan_batch gives them, in the caller's hold of the log's lock.
std::vector<CaptureResult> record_batch(const stdfs::path& repo_root, Batch& batch,
                                        std::string_view source) {
    const std::vector<CaptureOptions> plans = plan_batch(repo_root, batch, source);
    if (plans.empty())
        return {};
    detail::PrefetchedGit prefetched;
    prefetch_capture_queries(prefetched, repo_root, batch.listed, batch.pending_set, batch.branch);
    return capture_planned(repo_root, batch, plans, 0, plans.size());
}

// Where commits are about to be recorded, the pending attestation goes with the commit it was
// written for first, as the post-commit record files it: a commit recorded without it
// would hold the attestation's change with a record of its own, and the gate would refuse every
// later change for an attestation no commit can take any more. One that matches no commit stays
// pending. Never throws.
void file_pending_before(const stdfs::path& repo_root, std::size_t recording) {
    if (recording == 0 || !fs::present(paths::commit_attestation(repo_root)))
        return;
    try {
        const AttestationResult filed = process_pending_attestation(repo_root);
        if (filed.matched_commit)
            logger().debug("catch-up filed the pending attestation under {}",
                           *filed.matched_commit);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "catch-up left the pending attestation (best-effort)");
    }
}

// Called between two holds of the log's lock in a catch-up (see set_between_holds_hook).
std::function<void(std::size_t)>& between_holds_hook() {
    static std::function<void(std::size_t)> hook;
    return hook;
}

// Captures `count` commits in runs of at most NOTED_PER_HOLD, `record(from, to)` capturing one
// run, each run in a hold of the log's lock of its own: a commit made meanwhile, whose record
// needs that lock, waits for one run, not for them all. Each capture asks again, under the
// lock, whether its commit is recorded, so a commit another process took meanwhile is not
// recorded twice. The runs end at the first that cannot have the lock within `lock_timeout`:
// the commits left wait for the next catch-up. The results of the runs that had the lock.
std::vector<CaptureResult>
in_holds(const stdfs::path& log_path, double lock_timeout, std::size_t count,
         const std::function<std::vector<CaptureResult>(std::size_t, std::size_t)>& record) {
    std::vector<CaptureResult> results;
    for (std::size_t at = 0; at < count; at += NOTED_PER_HOLD) {
        double wait = lock_timeout;
        if (at > 0) {
            if (between_holds_hook())
                between_holds_hook()(at);
            // A record that waits for the lock (a commit made meanwhile) has it before the next
            // run, which then waits for that record's hold as any writer would: the record
            // waits for one run, while a run taken the moment the last let go would leave it
            // polling until the walk ends.
            if (sidecar_lock::yield_to_waiters(log_path))
                wait = std::max(lock_timeout, sidecar_lock::DEFAULT_TIMEOUT);
        }
        bool had_it = false;
        std::vector<CaptureResult> part =
            sidecar_lock::locked(log_path, wait, [&](bool held) -> std::vector<CaptureResult> {
                had_it = held;
                if (!held)
                    return {};
                return record(at, std::min(count, at + NOTED_PER_HOLD));
            });
        if (!had_it) {
            logger().debug("catch-up stopped after {} of {} commits: the attestation log is locked",
                           at, count);
            break;
        }
        results.insert(results.end(), std::make_move_iterator(part.begin()),
                       std::make_move_iterator(part.end()));
    }
    return results;
}

// The walk's own lock (a sidecar beside the log's, in the same confined folder): two walks
// never run at once, while the log's lock is taken again for each run of captures.
constexpr std::string_view WALK_LOCK_NAME = "catch-up";

// How far below the set-up's time the walk's listing reaches: git stops listing at the first
// commit older than its bound, and a commit made since the set-up can lie behind one whose
// committer clock ran behind. What the listing holds older than the set-up is passed over.
constexpr double FLOOR_SLACK = 24 * 60 * 60;

// Whether a listed commit was committed by this checkout's identity: its committer's e-mail is
// git's `user.email` here (asked of git once, on first use), whatever the case of either.
// Without a `user.email`, no commit is.
class OwnCommits {
  public:
    explicit OwnCommits(const stdfs::path& repo_root) : repo_root_(repo_root) {}

    [[nodiscard]] bool committed(const Listed& one) {
        if (!email_)
            email_ = text::lower(detail::git({"config", "--get", "user.email"}, repo_root_));
        return !email_->empty() && text::lower(text::strip(one.committer_email)) == *email_;
    }

  private:
    const stdfs::path& repo_root_;
    std::optional<std::string> email_;
};

// Whether the commit has its line now, or can never have one.
bool settled(const CaptureResult& result) {
    return result.written || result.reason == REASON_ALREADY_RECORDED ||
           result.reason == REASON_NO_SUCH_COMMIT;
}

} // namespace

std::vector<CaptureResult> catch_up_commits(const stdfs::path& repo_root, int limit,
                                            double lock_timeout) noexcept {
    try {
        // Never set up here and no note korvid's own hook left: nothing is created, not even
        // the lock file. A repository wired without a configuration has only its notes walked.
        if (!local_config::local_config_exists(repo_root) && detail::count_noted(repo_root, 1) == 0)
            return {};
        const stdfs::path log_path = paths::log_jsonl(repo_root);
        detail::confine_log_dir(log_path);
        return sidecar_lock::locked(
            log_path.parent_path() / std::string(WALK_LOCK_NAME), 0.0,
            [&](bool held) -> std::vector<CaptureResult> {
                // Unlike the writers, the walk never runs unlocked: another walk has the
                // commits, or the next start does.
                if (!held) {
                    logger().debug("catch-up skipped: another walk holds its lock");
                    return {};
                }
                return detail::walk_and_record(repo_root, limit, lock_timeout);
            });
    } catch (...) {
        fail_soft::fell_back(logger(), "catch_up_commits failed (best-effort)");
    }
    return {};
}

std::vector<CaptureResult> catch_up_noted(const stdfs::path& repo_root,
                                          double lock_timeout) noexcept {
    try {
        // A note is written only by korvid's own post-commit hook, which runs in a repository
        // wired without a configuration too: its notes are taken all the same.
        if (detail::count_noted(repo_root, 1) == 0)
            return {};
        const stdfs::path log_path = paths::log_jsonl(repo_root);
        detail::confine_log_dir(log_path);
        const std::vector<detail::Noted> notes = detail::unrecorded_commits(repo_root);
        file_pending_before(repo_root, notes.size());
        return in_holds(log_path, lock_timeout, notes.size(),
                        [&](std::size_t from, std::size_t to) {
                            const std::vector<detail::Noted> batch(
                                notes.begin() + static_cast<std::ptrdiff_t>(from),
                                notes.begin() + static_cast<std::ptrdiff_t>(to));
                            return detail::record_noted(repo_root, batch, "catch_up");
                        });
    } catch (...) {
        fail_soft::fell_back(logger(), "catch_up_noted failed (best-effort)");
    }
    return {};
}

namespace detail {

std::vector<CaptureResult> walk_and_record(const stdfs::path& repo_root, int limit,
                                           double lock_timeout) {
    std::vector<CaptureResult> results;
    try {
        // Without a configuration (a repository wired by `setup ensure`) no history is listed:
        // nothing says where korvid came in. Its notes are walked all the same.
        const bool configured = local_config::local_config_exists(repo_root);
        // The set-up's time stays as the set-up kept it, under the git folder for this work
        // tree: every commit of HEAD's history made since is walked, whatever was recorded
        // after it (behind the newest recorded one, only the noted ones and this checkout's
        // own). A set-up by an earlier release has its configuration's stamp instead, and a
        // set-up older than the stamp only the configuration's time, which every rewrite of it
        // moves on: that floor holds on the first run alone, and the walk stops at the newest
        // recorded commit.
        const std::optional<SetUp> kept = kept_set_up(repo_root);
        const std::optional<double> stamp =
            kept ? std::optional<double>(kept->at) : stamp_in_config(repo_root);

        // Where HEAD is and its branch, which the records ask, in one git run.
        const std::string answer = git({"rev-parse", "HEAD", "--abbrev-ref", "HEAD"}, repo_root);
        const auto line_end = answer.find('\n');
        const std::string head = answer.substr(0, line_end);
        std::optional<std::string> branch;
        if (line_end != std::string::npos)
            branch = answer.substr(line_end + 1);
        std::vector<std::string> tips =
            stamp ? checked_tips(repo_root) : std::vector<std::string>{};
        // The commits the refs held when korvid was set up here, and their history, were not
        // made since, whatever their dates say.
        std::vector<std::string> excluded = tips;
        if (kept && kept->tips)
            excluded.insert(excluded.end(), kept->tips->begin(), kept->tips->end());
        // HEAD among them: everything behind it was walked already, or came before.
        const bool walked_to_head =
            std::find(excluded.begin(), excluded.end(), head) != excluded.end();
        // The configuration's stamp (a set-up by an earlier release) counts only where git
        // does not track the file, asked of git only when the walk lists.
        std::optional<double> installed = stamp;
        if (!kept && stamp && !walked_to_head && config_tracked(repo_root))
            installed.reset();
        const bool since_set_up = installed.has_value();
        if (!since_set_up) {
            tips.clear();
            excluded.clear();
        }
        std::optional<double> anchor = installed;
        if (!anchor && nothing_recorded_yet(repo_root))
            anchor = config_anchor(repo_root);
        // The refs' commits at the set-up bound the listing exactly; a date floor would also
        // drop every commit behind one whose committer date lies before it, however new.
        const bool bound_by_set_up = since_set_up && kept && kept->tips;
        Listing listing;
        if (configured && is_valid_commit_hash(head) && !walked_to_head)
            listing = list_commits(repo_root, head, excluded,
                                   installed && !bound_by_set_up
                                       ? std::optional<double>(*installed - FLOOR_SLACK)
                                       : std::nullopt,
                                   bound_by_set_up ? 0 : limit);
        std::vector<Listed>& listed = listing.commits;
        // The commits whose own record did not complete are walked too, however far behind
        // the newest recorded one they lie (or off HEAD's history), each with the event and
        // the agent its note kept. The hook noted them, so they were made since the set-up.
        const std::vector<Noted> notes = unrecorded_commits(repo_root);
        if (listed.empty() && notes.empty())
            return results;

        // The log is read once for the whole walk, keeping only where the listed shas' lines
        // lie; each later test of a sha reads only what was appended since.
        std::vector<std::string> listed_shas;
        for (const auto& one : listed)
            listed_shas.push_back(one.sha);
        const LogIndexScope logged(paths::log_jsonl(repo_root), listed_shas);
        const RecordedSnapshot recorded(repo_root);
        std::unordered_set<std::string> noted_shas;
        for (const Noted& noted : notes)
            noted_shas.insert(noted.commit);
        // Behind the newest recorded commit (listed after it) a commit is walked only when it
        // is noted or this checkout's identity committed it: a teammate's commit a pull
        // brought in has its record in the teammate's checkout, not here. Above it, every
        // commit is walked.
        OwnCommits own(repo_root);
        bool behind_recorded = false;
        // The listed commits not walked: they are not claimed, but an agent's commit call
        // that made one of them is spent on it. Past `limit` commits to capture, the newest
        // wait for the next walk, and are counted as passed for this one's claims.
        bool past_recorded = false;
        bool left_over = false;
        std::vector<std::pair<std::string, std::optional<double>>> walked;
        adapter::CommitTimes walked_past;
        for (const auto& one : listed) {
            if (one.sha.empty())
                continue;
            const auto time = read_number(one.time_text);
            const bool is_recorded =
                !past_recorded && recorded.holds(one.sha) && already_recorded(repo_root, one.sha);
            // Without the set-up's stamp, the first recorded commit and everything older count
            // as recorded.
            if (is_recorded && !since_set_up)
                past_recorded = true;
            bool passed =
                is_recorded || past_recorded || (anchor && time && *time < *anchor) ||
                (behind_recorded && noted_shas.count(one.sha) == 0 && !own.committed(one));
            behind_recorded = behind_recorded || is_recorded;
            if (passed) {
                if (time)
                    walked_past.emplace_back(one.sha, *time);
                continue;
            }
            walked.emplace_back(one.sha, time);
        }
        // Past the bound the oldest are captured: what the walk leaves then lies above what it
        // recorded, where the next walk takes every commit, not behind a record it wrote (where
        // it would take only this checkout's identity's).
        const std::size_t bound = static_cast<std::size_t>(std::max(limit, 0));
        if (walked.size() > bound) {
            left_over = true;
            const auto newest = walked.begin() + static_cast<std::ptrdiff_t>(walked.size() - bound);
            for (auto it = walked.begin(); it != newest; ++it)
                if (it->second)
                    walked_past.emplace_back(it->first, *it->second);
            walked.erase(walked.begin(), newest);
        }
        // What capture asks git of the commits walked, in one git run over them alone.
        std::unordered_set<std::string> walked_set;
        for (const auto& [sha, time] : walked)
            walked_set.insert(sha);
        with_details(repo_root, listed, walked_set);
        Batch batch{listed, branch};
        batch.walked_past = std::move(walked_past);
        for (const auto& [sha, time] : walked)
            batch.add(sha, time);
        const std::size_t from_history = batch.pending.size();
        for (const Noted& noted : notes) {
            batch.noted.emplace(noted.commit, &noted);
            batch.add(noted.commit, noted.committed_at);
        }
        // The sessions are scanned before the log's lock is taken; the captures then take it
        // a few at a time.
        const std::vector<CaptureOptions> plans = plan_batch(repo_root, batch, "catch_up");
        // A walked commit no hook saw (one made with the hooks off) may be the one the
        // pending attestation was written for, as a noted one may.
        file_pending_before(repo_root, plans.size());
        PrefetchedGit prefetched;
        if (!plans.empty())
            prefetch_capture_queries(prefetched, repo_root, batch.listed, batch.pending_set,
                                     batch.branch);
        results = in_holds(paths::log_jsonl(repo_root), lock_timeout, plans.size(),
                           [&](std::size_t from, std::size_t to) {
                               return capture_planned(repo_root, batch, plans, from, to);
                           });
        // Every listed commit has its record now: the next walk lists only what comes after.
        // A walk that stopped for the log's lock, left commits past its bound or listed only
        // the newest of them left some for the next one.
        const bool complete =
            !left_over && !listing.cut && results.size() >= from_history &&
            std::all_of(results.begin(),
                        results.begin() + static_cast<std::ptrdiff_t>(from_history), settled);
        if (since_set_up && !listed.empty() && complete)
            keep_checked_tip(repo_root, head, tips);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "catch-up walk failed (best-effort)");
    }
    return results;
}

void set_between_holds_hook(std::function<void(std::size_t taken)> hook) {
    between_holds_hook() = std::move(hook);
}

std::vector<CaptureResult> record_noted(const stdfs::path& repo_root,
                                        const std::vector<Noted>& notes, std::string_view source) {
    const std::vector<Listed> none;
    Batch batch{none};
    for (const Noted& noted : notes) {
        batch.noted.emplace(noted.commit, &noted);
        batch.add(noted.commit, noted.committed_at);
    }
    return record_batch(repo_root, batch, source);
}

NotedClaim noted_claim(const stdfs::path& repo_root, const Noted& noted) {
    const std::vector<Listed> none;
    Batch batch{none};
    batch.add(noted.commit, noted.committed_at);
    const std::optional<double> since = time_the_batch(repo_root, batch);
    const Claims claims = scan_sessions(repo_root, batch.pending, since, batch.commit_times);
    NotedClaim claim{.agent = noted.agent};
    if (const Claim* sole = sole_claim(claims, noted.commit, noted.agent)) {
        claim.agent = sole->first;
        claim.session_id = sole->second;
    }
    return claim;
}

std::optional<double> parse_anchor_stamp(std::string_view stamp) {
    std::string text;
    for (const char c : stamp) {
        if (c == 'Z')
            text += "+00:00";
        else
            text += c;
    }
    std::size_t pos = 0;
    const auto year = digits(text, pos, 4);
    if (!year || pos >= text.size() || text[pos++] != '-')
        return std::nullopt;
    const auto month = digits(text, pos, 2);
    if (!month || pos >= text.size() || text[pos++] != '-')
        return std::nullopt;
    const auto day = digits(text, pos, 2);
    if (!day)
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    if (!date.ok())
        return std::nullopt;
    double seconds =
        static_cast<double>(std::chrono::sys_days{date}.time_since_epoch().count()) * 86400.0;
    if (pos < text.size()) {
        ++pos; // the separator, whatever character it is
        const auto clock = time_of_day(text, pos, {3, 6});
        if (!clock)
            return std::nullopt;
        seconds += *clock;
        if (pos < text.size()) {
            const char sign = text[pos++];
            if (sign != '+' && sign != '-')
                return std::nullopt;
            const std::size_t offset_start = pos;
            const auto offset = time_of_day(text, pos, {6});
            // An offset names hours and minutes at least.
            if (!offset || pos - offset_start < 5)
                return std::nullopt;
            seconds += sign == '+' ? -*offset : *offset;
        }
    }
    if (pos != text.size())
        return std::nullopt;
    return std::trunc(seconds);
}

bool nothing_recorded_yet(const stdfs::path& repo_root) {
    std::error_code ec;
    const auto size = stdfs::file_size(paths::log_jsonl(repo_root), ec);
    if (!ec && size > 0)
        return false;
    stdfs::directory_iterator it(paths::attestations_dir(repo_root), ec);
    for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".yaml") == 0)
            return false;
    }
    return true;
}

std::optional<double> stamp_in_config(const stdfs::path& repo_root) {
    try {
        const Json stamp = local_config::load_repo_config(repo_root).installed_at();
        if (!stamp.is_string())
            return std::nullopt;
        return parse_anchor_stamp(stamp.get<std::string>());
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "installed_at unreadable");
        return std::nullopt;
    }
}

bool config_tracked(const stdfs::path& repo_root) {
    // A configuration that came with the repository holds another checkout's stamp, or any
    // time its author chose. Where git cannot tell, it counts as one.
    const auto tracked =
        tracked_contents(repo_root, {".korvid/.platform/config.yaml", ".korvid/config.yaml",
                                     ".korvid/config.json", ".korvid"});
    return !tracked || std::any_of(tracked->begin(), tracked->end(),
                                   [](const auto& entry) { return entry.has_value(); });
}

std::optional<double> configured_stamp(const stdfs::path& repo_root) {
    const auto stamp = stamp_in_config(repo_root);
    return stamp && !config_tracked(repo_root) ? stamp : std::nullopt;
}

std::optional<double> installed_at(const stdfs::path& repo_root) {
    if (const auto kept = kept_set_up(repo_root))
        return kept->at;
    return configured_stamp(repo_root);
}

std::optional<double> config_anchor(const stdfs::path& repo_root) {
    if (auto stamp = installed_at(repo_root))
        return stamp;
    const stdfs::path legacy = paths::legacy_dir(repo_root);
    for (const auto& file :
         {paths::config_yaml(repo_root), legacy / "config.yaml", legacy / "config.json"})
        if (auto seconds = mtime_seconds(file))
            return seconds;
    return std::nullopt;
}

} // namespace detail

} // namespace korvid::commit_record
