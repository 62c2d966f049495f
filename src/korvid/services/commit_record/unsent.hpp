#pragma once
// This checkout's own copy of the records it wrote and has not sent yet, kept under the
// repository's git folder (`<git dir>/korvid/unsent/<checkout id>/`), where neither a checkout
// nor a merge writes. git overwrites an ignored file without a word when a tracked file
// arrives at its path: a teammate who committed their `.korvid/.platform/log.jsonl` or an
// archive file with `git add -f` would otherwise replace this checkout's unsent records at the
// next pull. The log stays where it is, and stays what every reader reads; the copy answers
// for the records the log or the archive no longer holds as this checkout wrote them, and
// tells the lines this checkout wrote from those it did not: only a line its copy holds goes
// up.
//
// The checkout id is made when korvid first keeps a copy in a work tree, and written to
// `.korvid/.platform/checkout.json` with the work tree's folder and its device and inode (a
// work tree moved keeps its id, one put back from a copy at the same place too): a copy of
// the work tree made elsewhere (`cp -a`, beside the same git folder) has another folder and
// inode and makes its own id, so each work tree sends only what it wrote. A folder under
// `unsent/` that no id of this work tree names (one a template of `git init` planted) is never
// read. When the id is made, the pending lines the log holds already, written before korvid
// kept copies, become this checkout's, save those git tracks (they came with the repository)
// and those of a commit the repository does not hold; none when the work tree held another
// one's id.
//
// The id counts only through the mark beside its copies (`unsent/<id>/work-tree.json`, naming
// the work tree by its folder and inode both, or by its inode once moved): a checkout.json git
// tracks (a clone committed it) names no checkout, and is left as git wrote it.
//
// Per commit: `<sha>.json`, the log line as written, and beside it the archive file
// (`<sha>.yaml`) and ledger segment (`<sha>.ledger.jsonl`) as they stood then, written before
// the line. The line's copy is written after the line, so a copy without it is ignored. A copy
// goes once its line was delivered. A record read back from an archive file git tracks came
// with the repository and gets none. Each line carries this checkout's mark besides, so one
// whose copy could not be written goes up from the log.

#include "korvid/services/commit_record/records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korvid::commit_record::detail {

// This checkout's folder of copies, `<git dir>/korvid/unsent/<checkout id>`; with `make`, the
// id is made (under the log's lock, taking in the lines written before copies were kept) when
// the work tree has none of its own yet. Absent when `repo_root` holds no git repository, a
// link or anything else but a folder stands where one of its folders goes, the work tree has
// no id of its own (and `make` is false), or no id could be made (git could not tell which
// lines came with the repository, or no record can be written in the work tree). Never throws
// for a failure to make the id.
[[nodiscard]] std::optional<stdfs::path> unsent_dir(const stdfs::path& repo_root,
                                                    bool make = false);

// Whether the folder of copies `dir` holds `line` as written, its delivery marks aside: a line
// this checkout wrote and has not sent.
[[nodiscard]] bool kept_as_written(const stdfs::path& dir, const Json& line);

// The copy of the record of `entry["commit"]`, written inside the log's lock around its line:
// the archive's files of that commit in `attestations_dir` before the line (an earlier copy's
// line removed first), the line's copy after it. Wherever this checkout has an id, the line is
// marked as this checkout's before it is appended (`checkout_mark`, a digest of the line keyed
// by the checkout id, so that no clone can forge it): where the copy cannot be written (the git
// folder full, read-only or on a file system that fails, a file or link at the place of the
// copies' folder, a writer killed between the line and its copy) it still goes up; the commit
// says so in one line. With `keep` false (a record read back from an archive file git tracks)
// neither is made. Never throws: the record stands without its copy.
class RecordCopy {
  public:
    RecordCopy(const stdfs::path& repo_root, const stdfs::path& attestations_dir, const Json& entry,
               bool keep) noexcept;
    // The line to append: `entry`, marked when this checkout has an id.
    [[nodiscard]] const Json& line() const noexcept { return line_; }
    // Once the line is in the log: the line's copy, as appended. The log is not touched.
    void line_written() const noexcept;

  private:
    void failed(std::string_view why) const noexcept;

    stdfs::path repo_root_;
    Json entry_;
    Json line_;
    std::string sha_;
    std::optional<stdfs::path> dir_; // the copy's folder, once its archive part is written
};

// The checkout ids whose marks count as this checkout's: the one the mark beside its copies
// names, and the one its checkout.json names by folder and inode both where git does not track
// that file (one git run). Never throws.
[[nodiscard]] std::vector<std::string> mark_keys(const stdfs::path& repo_root);
// Whether a line carries a checkout's mark at all.
[[nodiscard]] bool carries_mark(const Json& line);
// Whether a line carries the mark one of `keys` makes of it, its delivery marks aside.
[[nodiscard]] bool marked_with(const Json& line, const std::vector<std::string>& keys);
// The line without its mark, as it goes to the service.
[[nodiscard]] Json without_mark(Json line);

// The commits of those of `lines` (pending when read) that the log now holds delivered, as
// they were: lines another upload sent meanwhile, whose copies it removed. One pass over the
// log.
[[nodiscard]] std::unordered_set<std::string> delivered_since(const stdfs::path& log_path,
                                                              const std::vector<Json>& lines);

// Whether git tracks an archive file of `sha` in `attestations_dir`: a record read back from
// one came with the repository (its line is held back at upload), and is no record of this
// checkout's to keep a copy of. True when git cannot tell. One git run.
[[nodiscard]] bool archive_came_with_repository(const stdfs::path& repo_root,
                                                const stdfs::path& attestations_dir,
                                                std::string_view sha) noexcept;

// Removes the copy of each line of `sent` whose kept line equals it (as JSON): a line
// rewritten meanwhile keeps its copy. Never throws.
void drop_unsent(const stdfs::path& repo_root, const std::vector<Json>& sent) noexcept;

// A kept record whose line or archive files the repository's copies no longer hold as this
// checkout wrote them.
struct Replaced {
    Json line;                 // the kept line
    stdfs::path archive;       // the kept archive file (it may be missing)
    stdfs::path ledger;        // the kept ledger segment (it may be missing)
    bool log_replaced = false; // the log holds another line for the commit, or none
    bool archive_replaced = false;
};

// The kept records that `log_path` and `attestations_dir` no longer hold as written, in the
// order of their commits, each of a commit the repository holds (asked of git in one run, and
// only when there is one; none when git cannot tell). A copy whose line the log holds as kept,
// delivered since, goes; so does one whose archive files stand as kept beside a log line this
// checkout marked (the log's line is the newer).
[[nodiscard]] std::vector<Replaced> replaced_records(const stdfs::path& repo_root,
                                                     const stdfs::path& log_path,
                                                     const stdfs::path& attestations_dir);

} // namespace korvid::commit_record::detail
