#pragma once
// Paths resolved the way the kernel walks them (links followed, missing parts kept as
// written), and the one test every file korvid writes into a repository passes: the place the
// write lands must lie inside the repository. A cloned repository is hostile input, and a
// link it commits (`.claude` to the user's own `~/.claude`) must not carry a write out of it.

#include "korvid/support/errors.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::confine {

// A resolved path, or why it could not be resolved.
struct Resolved {
    std::filesystem::path path;
    std::string error; // the failure's description
    [[nodiscard]] bool ok() const noexcept { return error.empty(); }
};

// Made absolute against the current directory, "." dropped, ".." removing the last segment,
// every existing link replaced by its resolved target, missing segments kept as written.
// Fails on a NUL character or a link loop.
[[nodiscard]] Resolved resolve(std::string_view path);

// The same for a path relative to a base that is already resolved (absolute, no link along
// it): the base is not looked at again, which spares a lookup per component of it on every
// call. An absolute path is resolved as resolve() does.
[[nodiscard]] Resolved resolve_from(const std::filesystem::path& resolved_base,
                                    std::string_view path);

// Whether a resolved path equals a resolved root or lies below it, component by component.
[[nodiscard]] bool is_within(const std::filesystem::path& path,
                             const std::filesystem::path& root) noexcept;

// Where a write to `path` lands: the place itself when it lies inside `root` and not in its
// `.git` (both resolved, so a link in any folder on the way, or in the last component, dangling
// or not, is followed),
// else the refusal line, which names the path as seen from the root and where it leads:
// "<path> leads outside the workspace (<place>); korvid writes nothing there".
struct WriteTarget {
    std::filesystem::path path;
    std::string refusal;
    [[nodiscard]] bool ok() const noexcept { return refusal.empty(); }
};
[[nodiscard]] WriteTarget write_target(const std::filesystem::path& root,
                                       const std::filesystem::path& path);

// A folder korvid keeps as its own below a repository (a cache of many files), placed once for
// the files it reads and writes below it: the root and the folder are resolved once, and each
// file below is placed as write_target would place it, with the same refusal line, looking only
// at the components below the folder, except that the file's own name is kept as written and
// not followed. Such a folder, and every folder on its way below the root and below it to a
// file, is korvid's own and never a link: a link there, even one that stays inside (a clone's
// `.korvid/.platform/docs` to `../../docs`), holds the folder, and korvid neither prunes, writes
// nor reads through it. A link that leads out refuses with write_target's line, any other with
// link_refusal's: "<place> is a link (to <target>); korvid writes nothing through it". The
// files are korvid's own too and it makes no link among them: written by name (a rename over
// it), a link a clone committed there is replaced, never written through, and a reader takes a
// link there for no file (at_name says which, and its line).
class Folder {
  public:
    Folder(const std::filesystem::path& root, const std::filesystem::path& folder);
    [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
    // The folder's place, or its refusal line.
    [[nodiscard]] const WriteTarget& target() const noexcept { return target_; }
    [[nodiscard]] bool ok() const noexcept { return target_.ok(); }
    // write_target(root, folder / relative), no folder on the way a link, the last component
    // of `relative` not followed.
    [[nodiscard]] WriteTarget below(std::string_view relative) const;
    // Where such a file is read: below's place, refused (with at_name's line) when its name is
    // a link or holds something else.
    [[nodiscard]] WriteTarget to_read(std::string_view relative) const;

  private:
    std::filesystem::path root_;
    std::filesystem::path folder_;
    std::filesystem::path real_root_;
    WriteTarget target_;
};

// Folder(root, path's folder).below(path's name): the place of one file korvid writes by name.
[[nodiscard]] WriteTarget file_place(const std::filesystem::path& root,
                                     const std::filesystem::path& path);

// Whether `place` is itself a link (dangling or not); false when it cannot be looked at.
[[nodiscard]] bool is_link(const std::filesystem::path& place) noexcept;

// What stands at the name of a file korvid keeps by name, placed by Folder::below or
// file_place: nothing, a regular file, a link (dangling or not), which a write replaces and a
// reader takes for no file, or something else in the way (a folder), which neither takes. For
// the last two, the one line that says so, named as seen from `root`: a link that leads out
// with write_target's line, any other link with link_refusal's, anything else as
// "<place> is a folder, not a file; korvid writes nothing there".
struct AtName {
    enum class Kind { nothing, file, link, other };
    Kind kind = Kind::nothing;
    std::string line;
};
[[nodiscard]] AtName at_name(const std::filesystem::path& root, const std::filesystem::path& place);

// Folder(root, path's folder).to_read(path's name): where one such file is read.
[[nodiscard]] WriteTarget file_to_read(const std::filesystem::path& root,
                                       const std::filesystem::path& path);

// When `place` is itself a link (dangling or not), the refusal line of a folder or file korvid
// never makes as one: "<place> is a link (to <target>); korvid writes <what> through it",
// the place named as seen from `root`. Absent for anything else.
[[nodiscard]] std::optional<std::string> link_refusal(const std::filesystem::path& root,
                                                      const std::filesystem::path& place,
                                                      std::string_view what);

// A file or directory korvid would write resolves outside the workspace it was asked to work
// in. A command error: a command it reaches ends with its one line.
class OutsideWorkspaceError : public CommandError {
  public:
    using CommandError::CommandError;
    [[nodiscard]] const char* class_name() const noexcept override {
        return "OutsideWorkspaceError";
    }
};

// write_target's place, or OutsideWorkspaceError carrying its refusal line.
[[nodiscard]] std::filesystem::path inside_or_refuse(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);

} // namespace korvid::confine
