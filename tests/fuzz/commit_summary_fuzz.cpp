// libFuzzer entry for the reader of git's commit summary lines: any bytes as a command's
// output. What `adapter::commits_named` finds must be what a reference written from git's own
// format finds. git prints "[" <branch> [" (root-commit)"] " " <abbreviated sha> "] " <subject>
// and ends the line with "\n" alone; the branch is HEAD's branch, a name that passes git's ref
// name check (`check_refname_format` on "refs/heads/<name>", and no leading "-", nor "HEAD"),
// or "detached HEAD". The reference tries every "]" of a line, takes the sha as the last word
// before it and the branch as what stands before that, and checks the name character by
// character with git's table of ref name characters; the reader under test goes left to right
// once. The cheap test before a tool result is parsed must let every such output through.

#include "korvid/agents/adapter.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace adapter = korvid::adapter;

[[noreturn]] void fault(const char* what, std::string_view output) {
    std::fprintf(stderr, "%s\n  output: %.*s\n", what, static_cast<int>(output.size()),
                 output.data());
    std::abort();
}

// git's refname_disposition: 0 a character that may stand anywhere, 1 the end of a part,
// 2 ".", 3 "{", 4 a character refused, 5 "*". git reads the name as a C string, where NUL
// ends it; a name holding one is none git could print, so NUL is refused here.
int disposition(unsigned char c) {
    if (c == '/')
        return 1;
    if (c < 0x20 || c == 0x7f)
        return 4;
    switch (c) {
    case ' ':
    case ':':
    case '?':
    case '[':
    case '\\':
    case '^':
    case '~':
        return 4;
    case '.':
        return 2;
    case '{':
        return 3;
    case '*':
        return 5;
    default:
        return 0;
    }
}

// git's check_refname_component over one part: its length, or -1 when the part is refused.
int part_length(std::string_view rest) {
    char last = 0;
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        const int kind = disposition(c);
        if (kind == 1)
            break;
        if (kind == 4 || kind == 5)
            return -1;
        if (kind == 2 && last == '.')
            return -1;
        if (kind == 3 && last == '@')
            return -1;
        last = static_cast<char>(c);
    }
    if (i == 0 || rest[0] == '.')
        return -1;
    if (i >= 5 && rest.substr(i - 5, 5) == ".lock")
        return -1;
    return static_cast<int>(i);
}

bool branch_ok(std::string_view name) {
    if (name.empty() || name.front() == '-' || name == "HEAD" || name.back() == '.')
        return false;
    std::string_view rest = name;
    for (;;) {
        const int length = part_length(rest);
        if (length < 0)
            return false;
        rest.remove_prefix(static_cast<std::size_t>(length));
        if (rest.empty())
            return true;
        rest.remove_prefix(1); // the "/"
        if (rest.empty())
            return false;
    }
}

bool sha_ok(std::string_view sha) {
    if (sha.size() < 7 || sha.size() > 64)
        return false;
    for (const char c : sha)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::vector<std::string> reference(std::string_view output) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos)
            end = output.size();
        const std::string_view line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.front() != '[')
            continue;
        for (std::size_t close = 1; close < line.size(); ++close) {
            if (line[close] != ']')
                continue;
            if (close + 1 < line.size() && line[close + 1] != ' ' && line[close + 1] != '\r')
                continue;
            const std::string_view head = line.substr(1, close - 1);
            const auto blank = head.rfind(' ');
            if (blank == std::string_view::npos)
                continue;
            const std::string_view sha = head.substr(blank + 1);
            std::string_view branch = head.substr(0, blank);
            constexpr std::string_view ROOT = " (root-commit)";
            if (branch.size() >= ROOT.size() && branch.substr(branch.size() - ROOT.size()) == ROOT)
                branch.remove_suffix(ROOT.size());
            if (!sha_ok(sha) || !(branch == "detached HEAD" || branch_ok(branch)))
                continue;
            bool seen = false;
            for (const auto& name : names)
                seen = seen || name == sha;
            if (!seen)
                names.emplace_back(sha);
            break;
        }
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> got = adapter::commits_named(output);
    if (got != reference(output))
        fault("the summary-line reader differs from git's format", output);
    if (!got.empty() && !adapter::may_name_commit(output))
        fault("the commit-name prefilter passed over a summary line", output);
    return 0;
}
