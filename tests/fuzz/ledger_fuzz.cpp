// libFuzzer entry for a change's ledger file: any bytes as its text. The check from the bytes
// (check_ledger) must give what read() and verify_chain() give for the same text, the newest
// record and the verdict down to the failing seq, and the tail reader the same newest record;
// a disagreement, or anything thrown, is a fault. So that inputs reach the intact chain too, a
// line's "^" string first becomes the hash of the line before it and its "#" string then the
// line's own hash.

#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/json/json.hpp"

#include "fuzz_input.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace ledger = korvid::process_ledger;
using korvid::json::Json;

void replace_first(std::string& text, std::string_view what, std::string_view with) {
    if (const auto at = text.find(what); at != std::string::npos)
        text.replace(at, what.size(), with);
}

// The input with its placeholders filled in, line by line (lines end at "\n" here; other line
// breaks stay inside a piece and are the readers' business).
std::string chained(std::string_view input) {
    std::string out;
    std::string prev(ledger::GENESIS);
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        std::string line(input.substr(start, end - start));
        replace_first(line, "\"^\"", "\"" + prev + "\"");
        if (line.find("\"#\"") != std::string::npos) {
            const auto records = ledger::detail::parse_records(line);
            if (records.size() == 1) {
                prev = ledger::record_hash(records.front());
                replace_first(line, "\"#\"", "\"" + prev + "\"");
            }
        }
        out += line;
        if (end < input.size())
            out += '\n';
        start = end + 1;
    }
    return out;
}

std::string shown(const std::optional<Json>& value) {
    return value ? korvid::json::dump_compact(*value) : "(none)";
}

[[noreturn]] void disagree(const char* what, const std::string& fast, const std::string& full) {
    std::fprintf(stderr, "ledger readers disagree on %s: check %s, read %s\n", what, fast.c_str(),
                 full.c_str());
    std::abort();
}

// One file for every input: the tail reader takes a path.
const std::string& ledger_file() {
    return korvid::fuzz::scratch_file("ledger.jsonl");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes = chained({reinterpret_cast<const char*>(data), size});
    const ledger::LedgerCheck check = ledger::check_ledger(bytes);
    const std::vector<Json> records = ledger::detail::parse_records(bytes);
    const ledger::ChainVerdict verdict = ledger::verify_chain(records);
    const std::optional<Json> newest =
        records.empty() ? std::nullopt : std::optional<Json>(records.back());
    if (check.verdict.ok != verdict.ok)
        disagree("the verdict", check.verdict.ok ? "ok" : "broken", verdict.ok ? "ok" : "broken");
    if (shown(check.verdict.first_bad_seq) != shown(verdict.first_bad_seq))
        disagree("the failing seq", shown(check.verdict.first_bad_seq),
                 shown(verdict.first_bad_seq));
    if (shown(check.newest) != shown(newest))
        disagree("the newest record", shown(check.newest), shown(newest));

    korvid::fuzz::write_input(ledger_file(), bytes);
    const ledger::Tail tail = ledger::read_tail(ledger_file());
    if (shown(tail.last) != shown(newest))
        disagree("the newest record (tail)", shown(tail.last), shown(newest));
    if (tail.needs_newline != (!bytes.empty() && bytes.back() != '\n'))
        disagree("the missing line feed", tail.needs_newline ? "yes" : "no",
                 bytes.empty() || bytes.back() == '\n' ? "no" : "yes");
    return 0;
}
