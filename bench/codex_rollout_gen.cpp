// Writes one deterministic, realistic Codex CLI rollout for benchmarks:
//   codex_rollout_gen <codex-home> <total_bytes> [seed]
// gives <codex-home>/sessions/2026/01/02/rollout-2026-01-02T10-00-00-<id>.jsonl and prints the
// session id. Lines are compact JSON objects with top-level timestamp, type and payload, as
// Codex writes them: a session header, then turns of turn context, user and agent messages,
// reasoning, shell calls (function_call, the CommandExecution item, the output), patches
// (custom_tool_call apply_patch, the FileChange item, the output), code-mode cells,
// token_count events with rate limits, token usage records and task events.

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace stdfs = std::filesystem;

// Used in the file name, the session header and each token usage record, and printed at the end;
// all of them have to agree.
constexpr const char* SESSION_ID = "01a2b3c4-0d5e-7f60-8a1b-2c3d4e5f6a7b";
constexpr const char* CWD = "/home/dev/project";

// Source of all the random content. Each call advances the one generator, so adding, removing or
// moving a call changes everything generated after it for the same seed.
class Gen {
  public:
    // Fills a pool with 65,536 random words, from which text() later cuts its pieces. Every
    // thirteenth word is followed by a backslash and an n, the JSON escape for a line break, and
    // the others by a space. The shortest word has 3 letters, so the pool has at least 262,144
    // bytes, far above the largest piece asked for (8,000).
    explicit Gen(std::uint64_t seed) : rng_(seed) {
        static const char* const words[] = {
            "the",  "build",  "module", "returns", "value",  "error",   "path",   "test",
            "file", "change", "parser", "store",   "cache",  "index",   "record", "result",
            "line", "update", "check",  "config",  "branch", "session", "commit", "function"};
        for (int i = 0; i < 1 << 16; ++i) {
            pool_ += words[rng_() % std::size(words)];
            pool_ += (i % 13 == 12) ? "\\n" : " ";
        }
    }
    // Both ends are included: range(0, 5) takes the remainder by 6 and gives 0 to 5. hi must not
    // be below lo; hi = lo - 1 would divide by zero.
    int range(int lo, int hi) { return lo + static_cast<int>(rng_() % (hi - lo + 1)); }
    // `bytes` of JSON-safe prose.
    std::string text(std::size_t bytes) {
        // Leaves room for the whole piece even if the start moves on by one. `bytes` has to stay
        // well below the pool's size, because the subtraction is unsigned and would wrap.
        std::size_t at = rng_() % (pool_.size() - bytes - 2);
        // A backslash just before the start means the cut fell inside a line-break escape. Moving
        // on one character drops the leftover n.
        while (at > 0 && pool_[at - 1] == '\\')
            ++at;
        std::string out = pool_.substr(at, bytes);
        // A backslash left at the end would escape the closing quote of the JSON string around it.
        // Dropping it can make the result one byte shorter than asked, so text(200) may return
        // 199.
        while (!out.empty() && out.back() == '\\')
            out.pop_back();
        return out;
    }
    // Draws once per digit, so n also says how far the generator moves on.
    std::string hex(int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += "0123456789abcdef"[rng_() % 16];
        return out;
    }

  private:
    std::mt19937_64 rng_;
    std::string pool_;
};

// Turns random content into the rows of one session. Every row goes through line(), which alone
// keeps the clock, the ordinal and the byte count. header() has to be called once before the first
// turn(); the private methods each write the rows of one step within a turn.
class Writer {
  public:
    // Binary mode keeps the newline a single byte on every platform, so written() agrees with the
    // size of the file.
    Writer(const stdfs::path& path, std::uint64_t seed)
        : out_(path, std::ios::binary), gen_(seed) {}

    // Counts the bytes given to the stream, including those still in its buffer, so it can be
    // ahead of the size on disk.
    std::uint64_t written() const { return written_; }

    // Puts the payload into the row as it stands, without escaping or checking it. Callers must
    // pass a complete JSON value without raw line breaks, or the file no longer has one object per
    // line.
    void line(std::string_view type, const std::string& payload) {
        // Moves the clock on by 5 to 900 ms, so no two neighbouring rows share a timestamp.
        ms_ += static_cast<std::uint64_t>(gen_.range(5, 900));
        const auto secs = ms_ / 1000;
        // ms_ counts from 10:00. A value of 3,725,042 gives 3,725 seconds and is written as
        // 11:02:05.042. The hour runs from 10 to 23 and then starts at 10 again with the date
        // unchanged, so over a very long file only the ordinal keeps rising.
        std::string row = fmt::format(
            R"({{"timestamp":"2026-01-02T{:02}:{:02}:{:02}.{:03}Z","ordinal":{},"type":"{}","payload":{}}})",
            10 + (secs / 3600) % 14, (secs / 60) % 60, secs % 60, ms_ % 1000, ordinal_++, type,
            payload);
        row += '\n';
        out_ << row;
        written_ += row.size();
    }

    // Writes the two opening rows, about 12,500 bytes of text plus their fields. The first format
    // numbers its placeholders because the session id goes in twice.
    void header() {
        line(
            "session_meta",
            fmt::format(
                R"({{"session_id":"{0}","id":"{0}","timestamp":"2026-01-02T10:00:00.000Z","cwd":"{1}","originator":"codex_exec","cli_version":"0.177.3","source":"exec","instructions":"{2}","git":{{"commit_hash":"{3}","branch":"main"}}}})",
                SESSION_ID, CWD, gen_.text(8000), gen_.hex(40)));
        line(
            "world_state",
            fmt::format(
                R"({{"full":true,"state":{{"agents_md":{{"text":"{}"}},"host_skills":{{"includeInstructions":true,"body":"{}"}},"environments":{{"local":{{"cwd":"{}","shell":"bash"}}}}}}}})",
                gen_.text(3000), gen_.text(1500), CWD));
    }

    // Writes one complete turn: five opening rows, 3 to 12 tool steps and two closing rows. A step
    // takes five or six rows with its reasoning and token counts, so a turn has between 22 and 79
    // rows.
    void turn() {
        // Has the 8-4-4-4-12 layout of a UUID, with the 7 and the 9 in the version and variant
        // positions. The start, context, user item and completion rows of the turn share it.
        const std::string turn_id = "01a2b3c4-" + gen_.hex(4) + "-7" + gen_.hex(3) + "-9" +
                                    gen_.hex(3) + "-" + gen_.hex(12);
        line(
            "event_msg",
            fmt::format(R"({{"type":"task_started","turn_id":"{}","model_context_window":258400}})",
                        turn_id));
        line(
            "turn_context",
            fmt::format(
                R"({{"turn_id":"{}","cwd":"{}","approval_policy":"never","model":"gpt-6.2-sol","effort":"medium","summary":"auto"}})",
                turn_id, CWD));
        line(
            "event_msg",
            fmt::format(
                R"({{"type":"thread_settings_applied","thread_settings":{{"model":"gpt-6.2-sol","cwd":"{}"}}}})",
                CWD));
        line(
            "response_item",
            fmt::format(
                R"({{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}})",
                gen_.text(static_cast<std::size_t>(gen_.range(80, 1200)))));
        // The text is drawn anew, so this item does not repeat the words of the user message row
        // before it.
        line(
            "event_msg",
            fmt::format(
                R"({{"type":"item_completed","turn_id":"{}","item":{{"type":"UserMessage","id":"{}","content":[{{"type":"text","text":"{}"}}]}}}})",
                turn_id, gen_.hex(16), gen_.text(200)));
        const int calls = gen_.range(3, 12);
        for (int i = 0; i < calls; ++i) {
            reasoning();
            // Six equally likely values: three lead to a shell call, one to a patch, and 4 and 5
            // fall to the default for a code cell.
            switch (gen_.range(0, 5)) {
            case 0:
            case 1:
            case 2:
                shell_call();
                break;
            case 3:
                patch_call();
                break;
            default:
                code_cell();
                break;
            }
            // Follows each tool step, so the totals in the file move on several times within a
            // turn.
            token_count();
        }
        line(
            "response_item",
            fmt::format(
                R"({{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"{}"}}]}})",
                gen_.text(static_cast<std::size_t>(gen_.range(200, 3000)))));
        line("event_msg",
             fmt::format(R"({{"type":"task_complete","turn_id":"{}","last_agent_message":"{}"}})",
                         turn_id, gen_.text(300)));
    }

  private:
    // The id that ties the rows of one tool call together. Each step draws it once and passes it
    // to all its rows.
    std::string call_id() { return "call_" + gen_.hex(22); }

    // The encrypted content is just 800 to 4,000 random hex digits; nothing can be decoded from
    // it.
    void reasoning() {
        line(
            "response_item",
            fmt::format(
                R"({{"type":"reasoning","id":"rs_{}","summary":[{{"type":"summary_text","text":"{}"}}],"encrypted_content":"{}"}})",
                gen_.hex(24), gen_.text(300), gen_.hex(gen_.range(800, 4000))));
    }

    // Writes the request, the completed item and the output, which agree on id, command, exit code
    // and text. The output appears in two of the rows, so a 6,000-byte output adds about 12,000
    // bytes.
    void shell_call() {
        static const char* const commands[] = {"cat src/app.py",
                                               "rg -n parser src",
                                               "ls -la",
                                               "git status --short",
                                               "pytest -q tests",
                                               "npm test",
                                               "sed -n '1,80p' src/store.py",
                                               "git diff --stat",
                                               "make -j8",
                                               "git log --oneline -5"};
        const std::string id = call_id();
        // The index runs from 0 to 9 for the ten commands. A command goes unescaped into JSON,
        // once even into JSON nested in a string, so a new one must not contain double quotes or
        // backslashes.
        const char* cmd = commands[gen_.range(0, std::size(commands) - 1)];
        const std::string output = gen_.text(static_cast<std::size_t>(gen_.range(200, 6000)));
        // "arguments" is a string that itself holds JSON, hence the escaped quotes. A reader has
        // to parse twice to reach cmd.
        line(
            "response_item",
            fmt::format(
                R"({{"type":"function_call","status":"completed","id":"fc_{}","name":"exec_command","arguments":"{{\"cmd\": \"{}\", \"workdir\": \"{}\"}}","call_id":"{}"}})",
                gen_.hex(24), cmd, CWD, id));
        // One command in ten fails with code 1. The status stays "completed" either way, so
        // failure shows only in exit_code and in the output's text.
        const int code = gen_.range(0, 9) == 0 ? 1 : 0;
        line(
            "event_msg",
            fmt::format(
                R"({{"type":"item_completed","item":{{"type":"CommandExecution","id":"{}","command":["/bin/bash","-lc","{}"],"cwd":"file://{}","status":"completed","aggregated_output":"{}","exit_code":{}}}}})",
                id, cmd, CWD, output, code));
        line(
            "response_item",
            fmt::format(
                R"({{"type":"function_call_output","call_id":"{}","output":"Chunk ID: {}\nWall time: 0.0100 seconds\nProcess exited with code {}\nOutput:\n{}"}})",
                id, gen_.hex(6), code, output));
    }

    // Picks one of 401 file names, so a long session changes the same file more than once. The new
    // text appears in both the patch and the diff.
    void patch_call() {
        const std::string id = call_id();
        const std::string file = fmt::format("src/module_{}.py", gen_.range(0, 400));
        const std::string body = gen_.text(static_cast<std::size_t>(gen_.range(200, 3000)));
        line(
            "response_item",
            fmt::format(
                R"({{"type":"custom_tool_call","status":"completed","call_id":"{}","name":"apply_patch","input":"*** Begin Patch\n*** Update File: {}\n@@\n-{}\n+{}\n*** End Patch\n"}})",
                id, file, gen_.text(120), body));
        // The key under "changes" is the absolute path, while the patch input and the success
        // message name the file relative to the working directory.
        line(
            "event_msg",
            fmt::format(
                R"({{"type":"item_completed","item":{{"type":"FileChange","id":"{}","changes":{{"{}/{}":{{"type":"update","unified_diff":"@@ -1 +1 @@\n+{}\n"}}}},"status":"completed","stdout":"Success. Updated the following files:\nM {}\n"}}}})",
                id, CWD, file, body, file));
        line(
            "response_item",
            fmt::format(
                R"({{"type":"custom_tool_call_output","call_id":"{}","output":"Success. Updated the following files:\nM {}\n"}})",
                id, file));
    }

    // Differs from the other two tool steps: it writes no item_completed row, its input is script
    // source and not JSON, and its output is an array of parts where a patch has a plain string.
    void code_cell() {
        const std::string id = call_id();
        line(
            "response_item",
            fmt::format(
                R"({{"type":"custom_tool_call","status":"completed","call_id":"{}","name":"exec","input":"const r = await tools.exec_command({{cmd: \"rg -n {}\"}});\ntext(r);\n"}})",
                id, gen_.hex(8)));
        line(
            "response_item",
            fmt::format(
                R"({{"type":"custom_tool_call_output","call_id":"{}","output":[{{"type":"input_text","text":"Script completed\nOutput:\n{}"}}]}})",
                id, gen_.text(static_cast<std::size_t>(gen_.range(100, 2500)))));
    }

    void token_count() {
        const std::uint64_t input = static_cast<std::uint64_t>(gen_.range(6000, 30000));
        // Multiplies before dividing to keep whole numbers: 20,000 at 50 percent gives 10,000. The
        // share stops at 95, so the cached part never exceeds the input.
        const std::uint64_t cached = input * static_cast<std::uint64_t>(gen_.range(0, 95)) / 100;
        const std::uint64_t output = static_cast<std::uint64_t>(gen_.range(20, 900));
        // Added before the row is written, so the totals include this step and equal the last
        // usage in the first such row.
        total_input_ += input;
        total_cached_ += cached;
        total_output_ += output;
        // The first block is cumulative, the second covers this step alone. Inputs of 10,000 and
        // then 20,000 show totals of 10,000 and 30,000, so adding up the totals counts tokens
        // twice. Cached tokens are part of the input and are not added to total_tokens again.
        line(
            "event_msg",
            fmt::format(
                R"({{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"cache_write_input_tokens":0,"output_tokens":{},"reasoning_output_tokens":0,"total_tokens":{}}},"last_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"cache_write_input_tokens":0,"output_tokens":{},"reasoning_output_tokens":0,"total_tokens":{}}},"model_context_window":258400}},"rate_limits":{{"limit_id":"codex","primary":{{"used_percent":{},"window_minutes":300}},"secondary":null,"credits":null,"plan_type":null}}}})",
                total_input_, total_cached_, total_output_, total_input_ + total_output_, input,
                cached, output, input + output, gen_.range(1, 99)));
        // Repeats the figures of this step in another row type; a reader that sums both kinds
        // counts them twice.
        line(
            "token_usage_record",
            fmt::format(
                R"({{"session_id":"{}","model":"gpt-6.2-sol","usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}}}})",
                SESSION_ID, input, cached, output));
    }

    std::ofstream out_;
    Gen gen_;
    std::uint64_t written_ = 0;
    std::uint64_t ordinal_ = 0;
    std::uint64_t ms_ = 0;
    std::uint64_t total_input_ = 0, total_cached_ = 0, total_output_ = 0;
};

} // namespace

// Creates the folder, writes the header and adds turns until the size is reached. Size and seed go
// through stoull, which throws on text that does not start with a number.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: codex_rollout_gen <codex-home> <total_bytes> [seed]\n");
        return 2;
    }
    // The date folders match the date in the file name and in the rows' timestamps.
    const stdfs::path dir = stdfs::path(argv[1]) / "sessions" / "2026" / "01" / "02";
    const std::uint64_t total = std::stoull(argv[2]);
    const std::uint64_t seed = argc > 3 ? std::stoull(argv[3]) : 20260102;
    // Must come before the writer, because opening a file stream does not create missing folders.
    // A rollout already there under the same name is overwritten.
    stdfs::create_directories(dir);
    Writer writer(dir / fmt::format("rollout-2026-01-02T10-00-00-{}.jsonl", SESSION_ID), seed);
    writer.header();
    // The size is checked only between turns, so the file ends with a complete turn and usually
    // runs somewhat over the request. A total of 0 leaves just the header rows.
    while (writer.written() < total)
        writer.turn();
    // Standard output carries the id alone, so a script can capture it. The writer flushes its
    // last rows when main returns, so the file is complete only once the process has ended.
    std::printf("%s\n", SESSION_ID);
    return 0;
}
