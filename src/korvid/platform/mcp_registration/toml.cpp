// Codex's entry in its `config.toml`: korvid's table `[mcp_servers.korvid]` (with any table
// below it) is edited as a block of lines, so that every other byte of the user's file stays
// as it was, comments and layout included. The edited text is read back with toml++ and must
// differ from the original in korvid's entry alone; otherwise nothing is written. A text the
// parser cannot be given safely counts as one it cannot read; a number it cannot hold is read
// as a stand-in (toml_safe), which the edit, outside korvid's table, leaves as it found.

#include "korvid/platform/mcp_registration/mcp_registration.hpp"
#include "korvid/platform/toml_safe.hpp"

#include <toml++/toml.h>

#include <string>
#include <vector>

namespace korvid::mcp_registration::detail {

namespace {

struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;  // end of the content, before the line break
    std::size_t next = 0; // start of the next line
};

std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        Line line;
        line.begin = pos;
        line.next = nl == std::string_view::npos ? text.size() : nl + 1;
        line.end = nl == std::string_view::npos ? text.size() : nl;
        if (line.end > line.begin && text[line.end - 1] == '\r')
            --line.end;
        lines.push_back(line);
        pos = line.next;
    }
    return lines;
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// One key of a dotted key at `pos`; absent when there is none.
std::optional<std::string> read_key(std::string_view s, std::size_t& pos) {
    if (pos >= s.size())
        return std::nullopt;
    std::string key;
    if (s[pos] == '"' || s[pos] == '\'') {
        const char quote = s[pos++];
        while (pos < s.size() && s[pos] != quote) {
            if (quote == '"' && s[pos] == '\\' && pos + 1 < s.size())
                ++pos; // an escaped character stands for itself here: enough to compare names
            key += s[pos++];
        }
        if (pos >= s.size())
            return std::nullopt;
        ++pos;
        return key;
    }
    while (pos < s.size() && is_bare_key_char(s[pos]))
        key += s[pos++];
    if (key.empty())
        return std::nullopt;
    return key;
}

// The key path of a table header line ("[a.b]", "[[a.b]]"); absent for any other line.
std::optional<std::vector<std::string>> header_path(std::string_view line) {
    std::size_t pos = 0;
    auto skip = [&] {
        while (pos < line.size() && is_space(line[pos]))
            ++pos;
    };
    skip();
    if (pos >= line.size() || line[pos] != '[')
        return std::nullopt;
    const bool array = pos + 1 < line.size() && line[pos + 1] == '[';
    pos += array ? 2 : 1;
    std::vector<std::string> path;
    for (;;) {
        skip();
        auto key = read_key(line, pos);
        if (!key)
            return std::nullopt;
        path.push_back(std::move(*key));
        skip();
        if (pos < line.size() && line[pos] == '.') {
            ++pos;
            continue;
        }
        break;
    }
    for (int closing = array ? 2 : 1; closing > 0; --closing, ++pos)
        if (pos >= line.size() || line[pos] != ']')
            return std::nullopt;
    skip();
    if (pos < line.size() && line[pos] != '#')
        return std::nullopt;
    return path;
}

bool is_ours(const std::vector<std::string>& path) {
    return path.size() >= 2 && path[0] == "mcp_servers" && path[1] == SERVER_NAME;
}

bool blank_or_comment(std::string_view line) {
    std::size_t pos = 0;
    while (pos < line.size() && is_space(line[pos]))
        ++pos;
    return pos == line.size() || line[pos] == '#';
}

// korvid's blocks: from one of its table headers to the last line of content before the next
// table that is not its own. Comments and blank lines in front of the next table stay with it.
struct Block {
    std::size_t first = 0;
    std::size_t last = 0;
};

std::vector<Block> find_blocks(std::string_view text, const std::vector<Line>& lines) {
    std::vector<Block> blocks;
    bool open = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = text.substr(lines[i].begin, lines[i].end - lines[i].begin);
        if (auto path = header_path(line)) {
            const bool ours = is_ours(*path);
            if (ours && !open)
                blocks.push_back({i, i});
            open = ours;
        }
        if (open && !blank_or_comment(line))
            blocks.back().last = i;
    }
    return blocks;
}

std::string line_break(std::string_view text) {
    return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

std::string entry_block(std::string_view eol) {
    std::string block = "[mcp_servers.korvid]";
    block.append(eol).append("command = \"korvid\"").append(eol);
    block.append("args = [\"mcp\", \"serve\"]").append(eol);
    return block;
}

// Takes one line break off the end of `out`, when it ends with one.
void drop_line_break(std::string& out) {
    if (out.ends_with("\r\n"))
        out.resize(out.size() - 2);
    else if (out.ends_with('\n'))
        out.pop_back();
}

// The text without korvid's blocks; `replacement` takes the place of the first one. A blank
// line left doubled where a block went is taken out once.
std::string splice(std::string_view text, const std::vector<Line>& lines,
                   const std::vector<Block>& blocks, std::optional<std::string> replacement) {
    std::string out;
    std::size_t pos = 0;
    // A file that ends without a line break ended so before korvid's block was added at its
    // end (toml_with_entry): the block keeps it so, and its removal gives the end back.
    const bool open_end = !text.empty() && !text.ends_with('\n');
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        out.append(text.substr(pos, lines[blocks[i].first].begin - pos));
        pos = lines[blocks[i].last].next;
        if (i == 0 && replacement) {
            if (pos == text.size() && open_end)
                drop_line_break(*replacement);
            out += *replacement;
            continue;
        }
        const bool after_blank = out.empty() || out.ends_with("\n\n") || out.ends_with("\n\r\n");
        const std::size_t following = blocks[i].last + 1;
        if (after_blank && following < lines.size() &&
            lines[following].end == lines[following].begin)
            pos = lines[following].next;
        // At the end of the file, the blank line that set the block apart goes with it, and
        // so does the line break added in front of it to a file that ended without one.
        if (pos == text.size() && !out.empty() && after_blank) {
            drop_line_break(out);
            if (open_end)
                drop_line_break(out);
        }
    }
    out.append(text.substr(pos));
    return out;
}

toml::table parse(std::string_view text, const std::string& failure) {
    const std::optional<std::string> readable = toml_safe::for_parser(text);
    if (!readable)
        throw RegistrationError(failure);
    try {
        return toml::parse(*readable);
    } catch (const toml::parse_error&) {
        throw RegistrationError(failure);
    }
}

toml::table wanted_entry() {
    return toml::table{{"command", "korvid"}, {"args", toml::array{"mcp", "serve"}}};
}

// The document without korvid's entry (and without a servers table left empty by that).
toml::table without_entry(toml::table doc) {
    if (auto* servers = doc["mcp_servers"].as_table()) {
        servers->erase(SERVER_NAME);
        if (servers->empty())
            doc.erase("mcp_servers");
    }
    return doc;
}

const toml::node* entry_of(toml::table& doc) {
    return doc["mcp_servers"][SERVER_NAME].node();
}

bool runs_korvid(const toml::node& entry) {
    const auto* table = entry.as_table();
    if (!table)
        return false;
    const auto command = (*table)["command"].value<std::string>();
    return command && is_korvid_command(*command);
}

std::string unreadable(std::string_view name) {
    return std::string(name) + " is not TOML korvid can read; it was left as it is";
}

std::string unsafe(std::string_view name) {
    return std::string(name) +
           ": korvid's entry cannot be changed without touching the rest of the file (edit its "
           "[mcp_servers.korvid] table by hand); it was left as it is";
}

// The edited text, once it reads back as the original with only korvid's entry changed.
std::string checked(std::string_view name, toml::table before, std::string edited,
                    bool with_entry) {
    toml::table after = parse(edited, unsafe(name));
    const toml::node* entry = entry_of(after);
    const bool entry_right =
        with_entry ? entry && entry->as_table() && *entry->as_table() == wanted_entry()
                   : entry == nullptr;
    if (!entry_right || without_entry(std::move(before)) != without_entry(std::move(after)))
        throw RegistrationError(unsafe(name));
    return edited;
}

} // namespace

std::optional<std::string> toml_with_entry(std::string_view text, std::string_view name) {
    toml::table before = parse(text, unreadable(name));
    if (const toml::node* entry = entry_of(before)) {
        if (!runs_korvid(*entry))
            throw RegistrationError(std::string(name) +
                                    ": its \"korvid\" server runs another program; it was left "
                                    "as it is");
        if (*entry->as_table() == wanted_entry())
            return std::nullopt;
    }
    const std::string eol = line_break(text);
    const std::vector<Line> lines = split_lines(text);
    const std::vector<Block> blocks = find_blocks(text, lines);
    std::string edited;
    if (blocks.empty()) {
        edited = std::string(text);
        // A file that ends without a line break gets korvid's block without one too, so that
        // the removal can tell the line break in front of the block for korvid's.
        const bool open_end = !edited.empty() && !edited.ends_with('\n');
        if (open_end)
            edited += eol;
        // One blank line sets the block apart, after blank lines of the user's too: the
        // removal takes exactly that one back.
        if (!edited.empty())
            edited += eol;
        std::string block = entry_block(eol);
        if (open_end)
            drop_line_break(block);
        edited += block;
    } else {
        edited = splice(text, lines, blocks, entry_block(eol));
    }
    return checked(name, std::move(before), std::move(edited), true);
}

std::optional<std::string> toml_without_entry(std::string_view text, std::string_view name) {
    toml::table before = parse(text, unreadable(name));
    const toml::node* entry = entry_of(before);
    if (!entry || !runs_korvid(*entry))
        return std::nullopt;
    const std::vector<Line> lines = split_lines(text);
    const std::vector<Block> blocks = find_blocks(text, lines);
    if (blocks.empty())
        throw RegistrationError(unsafe(name));
    return checked(name, std::move(before), splice(text, lines, blocks, std::nullopt), false);
}

} // namespace korvid::mcp_registration::detail
