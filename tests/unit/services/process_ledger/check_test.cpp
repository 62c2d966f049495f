// Checking a ledger from its text: the verdict and newest record must be exactly what a full
// read and verify_chain give, for intact ledgers and for every kind of tampering.

#include "korvid/platform/paths.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/hash.hpp"
#include "korvid/support/text/text.hpp"
#include "testkit.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace mc = korvid::process_ledger;
namespace paths = korvid::paths;
using korvid::json::Json;
using korvid::testkit::read_file;
using korvid::testkit::TempDir;

namespace {

// Replaces the first `from` in line `index` (0-based) of the text; the case fails when absent.
std::string edit_line(const std::string& text, std::size_t index, std::string_view from,
                      std::string_view to) {
    // The true argument keeps each line's ending, so joining the pieces gives the text back
    // unchanged and an edit can replace the line feed itself.
    auto lines = korvid::text::splitlines(text, true);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line(lines[i]);
        if (i == index) {
            const auto at = line.find(from);
            EXPECT_NE(at, std::string::npos) << "no " << from << " in " << line;
            if (at != std::string::npos)
                line.replace(at, from.size(), to);
        }
        out += line;
    }
    return out;
}

// A character as a \\u escape.
std::string u_escape(char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
    return buf;
}

std::string drop_line(const std::string& text, std::size_t index) {
    auto lines = korvid::text::splitlines(text, true);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (i != index)
            out += lines[i];
    return out;
}

std::string swap_lines(const std::string& text, std::size_t a, std::size_t b) {
    auto lines = korvid::text::splitlines(text, true);
    std::swap(lines[a], lines[b]);
    std::string out;
    for (const auto line : lines)
        out += line;
    return out;
}

// A ledger of four records written by the appender, with data in every form the line takes:
// members out of order, nested objects and arrays, escapes, floats, big and negative numbers.
std::string written_ledger(const std::filesystem::path& root) {
    const mc::AppendOptions options{.agent = "claude-code", .session_id = "s-1"};
    Json first = Json::object();
    first["kind"] = "spec-approved";
    // Later cases search the written text for spellings such as "exit":0 and "a":2, so changing a
    // value here means changing those edits too. Under zeta, b comes before a, which makes key
    // sorting matter below the top level.
    first["evidence"] = {{"cmd", "make test/unit"}, {"exit", 0}, {"zeta", {{"b", 1}, {"a", 2}}}};
    mc::append(root, "feat-a", "milestone", first, options);
    Json second = Json::object();
    second["kind"] = "tests-run";
    second["note"] = "caf\xC3\xA9 \xE2\x80\x94 \"quoted\"\ttab\nline \\ slash \x7f";
    second["list"] = Json::array({1, -2, nullptr, true, false, Json::array(), Json::object()});
    mc::append(root, "feat-a", "milestone", second, options);
    Json third = Json::object();
    third["ratio"] = 0.5;
    third["big"] = Json(18446744073709551615ULL);
    // This character lies above U+FFFF, so its ASCII form is a surrogate pair.
    third["emoji"] = "\xF0\x9F\x98\x80";
    mc::append(root, "feat-a", "note", third, options);
    mc::append(root, "feat-a", "milestone", {{"kind", "review-clean"}}, options);
    return read_file(paths::ledger_jsonl(root, "feat-a"));
}

} // namespace

TEST(LedgerCheck, AgreesWithAFullReadForEveryTampering) {
    TempDir dir{"korvid-ledger-check"};
    const std::string intact = written_ledger(dir.path());
    const auto records = mc::detail::parse_records(intact);
    // The four records fix the meaning of the line indices in the cases: index 1 is the record
    // with seq 2.
    ASSERT_EQ(records.size(), 4u);
    const std::string hash2 = records[1]["hash"].get<std::string>();
    const std::string hash3 = records[2]["hash"].get<std::string>();

    struct Case {
        std::string name;
        std::string text;
        std::optional<Json> bad_seq; // absent: the chain verifies
    };
    std::string upper = hash2;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // bad_seq is the seq the first failing record claims: with record 2 removed, record 3 follows
    // record 1 and gives 3, and a fourth record claiming 5 gives 5. A seq given as text still
    // yields the number 1. Changing a value in record 2 breaks that record's own hash, so 2 is
    // reported even though record 3 still links to the stored hash. In the repeated-key cases the
    // last value counts, so "harness" fails and a second "self" passes. Damaged lines yield no
    // record and do not break the chain.
    const std::vector<Case> cases = {
        {"intact", intact, std::nullopt},
        {"value changed", edit_line(intact, 1, "tests-run", "tests-ran"), Json(2)},
        {"nested value changed", edit_line(intact, 0, "\"exit\":0", "\"exit\":1"), Json(1)},
        {"nested key renamed", edit_line(intact, 0, "\"a\":2", "\"c\":2"), Json(1)},
        {"event changed", edit_line(intact, 2, "\"event\":\"note\"", "\"event\":\"milestone\""),
         Json(3)},
        {"agent blanked", edit_line(intact, 3, "\"claude-code\"", "null"), Json(4)},
        {"member added", edit_line(intact, 1, "{\"seq\"", "{\"extra\":1,\"seq\""), Json(2)},
        {"nested member added", edit_line(intact, 0, "\"b\":1", "\"b\":1,\"c\":3"), Json(1)},
        {"record removed", drop_line(intact, 1), Json(3)},
        {"records swapped", swap_lines(intact, 1, 2), Json(3)},
        {"hash in capitals", edit_line(intact, 1, hash2, upper), Json(2)},
        {"hash removed", edit_line(intact, 1, ",\"hash\":\"" + hash2 + "\"", ""), Json(2)},
        {"hash not text", edit_line(intact, 1, "\"" + hash2 + "\"", "null"), Json(2)},
        {"prev_hash changed", edit_line(intact, 2, "\"prev_hash\":\"" + hash2, "\"prev_hash\":\"0"),
         Json(3)},
        {"seq as text", edit_line(intact, 0, "\"seq\":1", "\"seq\":\"1\""), Json(1)},
        {"seq as float", edit_line(intact, 0, "\"seq\":1", "\"seq\":1.0"), Json(1)},
        {"seq skipped ahead", edit_line(intact, 3, "\"seq\":4", "\"seq\":5"), Json(5)},
        {"repeated key, other value",
         edit_line(intact, 1, "\"provenance\":\"self\"",
                   "\"provenance\":\"self\",\"provenance\":\"harness\""),
         Json(2)},
        // Same values written another way: the records are unchanged, so they still verify.
        {"members reordered",
         edit_line(edit_line(intact, 1, "{\"seq\":2,\"ts\"", "{\"ts\""), 1, "\"event\"",
                   "\"seq\":2,\"event\""),
         std::nullopt},
        {"blanks between tokens", edit_line(intact, 1, "\"seq\":2,", "\"seq\" : 2 , "),
         std::nullopt},
        {"escaped letters", edit_line(intact, 2, "\"self\"", "\"s\\u0065lf\""), std::nullopt},
        {"escaped prev_hash",
         edit_line(intact, 3, "\"prev_hash\":\"" + hash3.substr(0, 1),
                   "\"prev_hash\":\"" + u_escape(hash3[0])),
         std::nullopt},
        {"escaped slash", edit_line(intact, 0, "test/unit", "test\\/unit"), std::nullopt},
        {"capital hex escape", edit_line(intact, 1, "\\u00e9", "\\u00E9"), std::nullopt},
        {"minus zero", edit_line(intact, 0, "\"exit\":0", "\"exit\":-0"), std::nullopt},
        {"repeated key, same value",
         edit_line(intact, 1, "\"provenance\":\"self\"",
                   "\"provenance\":\"self\",\"provenance\":\"self\""),
         std::nullopt},
        {"damaged line between", edit_line(intact, 1, "\n", "\nnot json\n[1]\n\xff\n"),
         std::nullopt},
        {"carriage returns", edit_line(edit_line(intact, 0, "\n", "\r\n"), 2, "\n", "\r\n"),
         std::nullopt},
        {"no final line feed", intact.substr(0, intact.size() - 1), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto full = mc::detail::parse_records(c.text);
        const mc::ChainVerdict expected = mc::verify_chain(full);
        // These two checks test the table itself against the full reader; without them a wrong
        // entry, or an edit that changed nothing, could pass unnoticed.
        EXPECT_EQ(expected.ok, !c.bad_seq);
        EXPECT_EQ(expected.first_bad_seq, c.bad_seq);
        const mc::LedgerCheck check = mc::check_ledger(c.text);
        EXPECT_EQ(check.verdict.ok, expected.ok);
        EXPECT_EQ(check.verdict.first_bad_seq, expected.first_bad_seq);
        // The newest record is the last one that parses, tampered with or not; a ledger with no
        // records has none.
        EXPECT_EQ(check.newest, full.empty() ? std::nullopt : std::optional<Json>(full.back()));
    }
}

// The canonical text taken from a line's bytes is the text record_hash() hashes, whenever the
// line is taken; lines the writer would write otherwise are declined.
TEST(LedgerCheck, LineCanonicalFormMatchesTheWriter) {
    struct Case {
        std::string line;
        // True when LineCanon accepts the line's bytes. False is no verdict on the record: it only
        // means that the line has to be parsed in full.
        bool taken;
    };
    const std::vector<Case> cases = {
        {R"({"seq":1,"hash":"h"})", true},
        {R"({"hash":"h"})", true},
        {R"({})", true},
        {R"({"b":{"d":[{"z":1,"y":[]},{}],"c":null},"a":true,"hash":"x","A":false})", true},
        {R"({"s":"tab\tnl\nq\"b\\cr\rbs\bff\f","u":"\u0001\u001f\u007f\u00e9\u2014\uffff"})", true},
        {R"({"n":-123456789012345678,"m":0,"k":[-1,10]})", true},
        {R"({"deep":)" + std::string(60, '[') + std::string(60, ']') + "}", true},
        // Taken by the full reader only.
        {R"({"f":1.5})", false},
        {R"({"f":1e5})", false},
        {R"({"n":1234567890123456789})", false},
        {R"({"n":-0})", false},
        {R"({"n":01})", false},
        {R"({"s":"\/"})", false},
        {R"({"s":"\u0041"})", false},
        {R"({"s":"\u000a"})", false},
        {R"({"s":"\u00E9"})", false},
        {R"({"s":"\ud83d\ude00"})", false},
        {R"({"s":"\udc00"})", false},
        {"{\"s\":\"caf\xC3\xA9\"}", false},
        {"{\"s\":\"\x7f\"}", false},
        {R"({"k\u0065y":1})", false},
        {R"({"a":1,"a":2})", false},
        {R"({"o":{"a":1,"a":1}})", false},
        {R"({"hash":"a","hash":"b"})", false},
        {R"({"hash":1})", false},
        {R"({"a": 1})", false},
        {R"( {"a":1})", false},
        {R"({"a":NaN})", false},
        {R"({"deep":)" + std::string(70, '[') + std::string(70, ']') + "}", false},
        // Not JSON objects at all.
        {R"({"a":1)", false},
        {R"({"a":1}x)", false},
        {R"([1])", false},
        {R"({"a":tru})", false},
        {R"({"a":"open)", false},
        {"", false},
    };
    // Compact separators, ASCII output and sorted keys give one text per parsed record, whatever
    // the member order and escapes of the line it came from.
    korvid::json::DumpOptions canonical;
    canonical.separators = korvid::json::Separators::Compact;
    canonical.ensure_ascii = true;
    canonical.sort_keys = true;
    // One reader serves all the cases, so anything left from an earlier line would show: {} comes
    // after lines with a hash and must report none.
    mc::detail::LineCanon canon;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(canon.read(c.line), c.taken);
        if (!c.taken)
            continue;
        const auto parsed = korvid::json::parse(c.line);
        ASSERT_TRUE(parsed && parsed->is_object());
        Json body = *parsed;
        // The hash is computed over the record without its hash member, so that member is taken
        // out before comparing.
        body.erase("hash");
        EXPECT_EQ(canon.text(), korvid::json::dumps(body, canonical));
        if (parsed->contains("hash")) {
            // canon.hash is the token as it stands in the line, quotes included, so the quotes are
            // added to the parsed value here.
            EXPECT_EQ(canon.hash, "\"" + (*parsed)["hash"].get<std::string>() + "\"");
        } else {
            EXPECT_FALSE(canon.hash);
        }
        if (parsed->contains("seq")) {
            EXPECT_EQ(canon.seq, (*parsed)["seq"].dump());
        }
    }
}

// Records whose members are written in unusual ways, each hashed as the writer hashes its parsed
// form: the check from bytes must reach the full reader's verdict for the record as written, for
// the record with one byte of its member changed, and for a good record after a tampered one.
TEST(LedgerCheck, CraftedMembersReachTheFullReadersVerdict) {
    // A record at `seq` after `prev` holding `member` (raw JSON member text), with its own hash.
    const auto record_line = [](int seq, const std::string& prev, const std::string& member) {
        // The closing brace is left off so that the hash can be added as the last member. An empty
        // member adds no comma, since a trailing one would not be valid JSON.
        const std::string body = "{\"seq\":" + std::to_string(seq) + ",\"prev_hash\":\"" + prev +
                                 "\"" + (member.empty() ? "" : "," + member);
        const auto parsed = korvid::json::parse(body + "}");
        // A body that does not parse cannot be hashed, so the line goes out without a hash and the
        // next record links to an empty one.
        if (!parsed || !parsed->is_object())
            return std::pair<std::string, std::string>{body + "}", ""};
        // Hashing the parsed form means that repeated keys and escapes are settled before the hash
        // is taken, even though the line keeps its raw spelling.
        const std::string own = mc::record_hash(*parsed);
        return std::pair<std::string, std::string>{body + ",\"hash\":\"" + own + "\"}", own};
    };
    // The same record hashed over the line's own bytes with the keys put in order, as a forger
    // who skips the parse would hash it; empty when the bytes are not taken as they stand.
    const auto own_bytes_line = [](const std::string& member) {
        const std::string body = "{\"seq\":1,\"prev_hash\":\"" + std::string(mc::GENESIS) + "\"" +
                                 (member.empty() ? "" : "," + member);
        // Unlike record_line, this goes from bytes to hash with no parse. If LineCanon took a
        // member whose text differs from the parsed form's, the check from bytes would pass this
        // line while the full reader refused it, and the comparison below would fail.
        mc::detail::LineCanon canon;
        if (!canon.read(body + "}"))
            return std::string();
        return body + ",\"hash\":\"" + korvid::hash::sha256_hex(canon.text()) + "\"}";
    };
    const std::string genesis(mc::GENESIS);
    const std::string long_text(200000, 'x');
    // Each member, and a second writing of it that reads back differently.
    const std::vector<std::pair<std::string, std::string>> members = {
        {R"("s":"\u0000")", R"("s":"\u0001")"},
        {"\"s\":\"a\\u0000b\"", "\"s\":\"ab\""},
        {R"("a":1,"\u0061":2)", R"("a":1,"\u0061":1)"},
        {R"("a":1,"a":2)", R"("a":2,"a":1)"},
        {R"("n":123456789012345678)", R"("n":123456789012345679)"},
        {R"("n":-123456789012345678)", R"("n":-123456789012345677)"},
        {R"("n":1234567890123456789)", R"("n":1234567890123456788)"},
        {R"("n":9223372036854775807)", R"("n":9223372036854775806)"},
        {R"("n":-9223372036854775808)", R"("n":-9223372036854775807)"},
        {R"("n":18446744073709551615)", R"("n":18446744073709551614)"},
        {R"("n":18446744073709551616)", R"("n":18446744073709551617)"},
        {R"("n":-0)", R"("n":-1)"},
        {R"("n":0)", R"("n":-0)"},
        {R"("n":1e2)", R"("n":100)"},
        {R"("n":100)", R"("n":1e2)"},
        {R"("n":1E2)", R"("n":1e3)"},
        {R"("n":1.0)", R"("n":1)"},
        {R"("\u00e9":1,"z":2,"Z":3,"_":4,"~":5)", R"("\u00e9":1,"z":2,"Z":3,"_":4,"~":6)"},
        {R"("\uffff":1,"\ud83d\ude00":2)", R"("\uffff":2,"\ud83d\ude00":1)"},
        {"\"\xC3\xA9\":1,\"e\":2", "\"\xC3\xA9\":2,\"e\":1"},
        {R"("s":"\u007f")", R"("s":"\u007e")"},
        {"\"s\":\"\x7f\"", "\"s\":\"~\""},
        {R"("s":"\u2028")", R"("s":"\u2029")"},
        {R"("s":"\ud800")", R"("s":"\udc00")"},
        {R"("s":"\ufffd")", R"("s":"\ufffe")"},
        {R"("s":"\/")", R"("s":"\\")"},
        {R"("s":"\u0022")", R"("s":"\u0027")"},
        {R"("o":{"b":[1,{"d":null,"c":true}],"a":{}})",
         R"("o":{"b":[1,{"d":null,"c":false}],"a":{}})"},
        {R"("hash_":"x","has":"y")", R"("hash_":"x","has":"z")"},
        {R"("o":{"hash":"x","seq":9})", R"("o":{"hash":"y","seq":9})"},
        {"\"s\":\"" + long_text + "\"", "\"s\":\"" + long_text + "y\""},
        {"", R"("x":1)"},
    };
    for (const auto& [member, other] : members) {
        SCOPED_TRACE(member.substr(0, 80));
        // The member sits in the first and third records with an ordinary one between, so it is
        // checked both at the start of the chain and after a link.
        const auto [first, first_hash] = record_line(1, genesis, member);
        const auto [second, second_hash] = record_line(2, first_hash, R"("k":"v")");
        const auto [third, third_hash] = record_line(3, second_hash, member);
        // The first line keeps its stored hash while the member changes. record_line embeds the
        // raw text unchanged, so the search finds it as written.
        std::string tampered = first;
        const auto at = tampered.find(member);
        ASSERT_NE(at, std::string::npos);
        tampered.replace(at, member.size(), other);
        std::string bad_hash = first;
        // The line ends with the last hash digit, a quote and a brace, so size() - 3 is that
        // digit. A 0 becomes 1 and anything else becomes 0, so the hash changes and stays valid
        // hex.
        bad_hash[bad_hash.size() - 3] = bad_hash[bad_hash.size() - 3] == '0' ? '1' : '0';
        const std::string forged = own_bytes_line(member);
        const std::string forged_other = own_bytes_line(other);
        // The crlf text also ends without a line break. "good then tampered" puts a seq 1 record
        // in third place, so its seq is wrong there whatever the rewriting did to its hash. The
        // nul byte is built with an explicit length, because a string made from the bare literal
        // would end at it.
        const std::vector<std::pair<std::string, std::string>> ledgers = {
            {"hashed over its bytes", forged + "\n" + second + "\n"},
            {"other hashed over its bytes", forged_other + "\n"},
            {"as written", first + "\n" + second + "\n" + third + "\n"},
            {"crlf", first + "\r\n" + second + "\r\n" + third},
            {"member rewritten", tampered + "\n" + second + "\n"},
            {"hash changed", bad_hash + "\n" + second + "\n"},
            {"good then tampered", first + "\n" + second + "\n" + tampered + "\n"},
            {"nul byte", first + "\n" + std::string("\0", 1) + second + "\n"},
        };
        for (const auto& [name, text] : ledgers) {
            SCOPED_TRACE(name);
            const auto full = mc::detail::parse_records(text);
            const mc::ChainVerdict expected = mc::verify_chain(full);
            // Only these names have an answer known in advance. A rewritten member may read back
            // as the same value, as 0 and -0 do, so for the rest the full reader alone decides.
            if (name == "as written" || name == "crlf") {
                EXPECT_TRUE(expected.ok);
            } else if (name == "hash changed") {
                EXPECT_FALSE(expected.ok);
            }
            const mc::LedgerCheck check = mc::check_ledger(text);
            EXPECT_EQ(check.verdict.ok, expected.ok);
            EXPECT_EQ(check.verdict.first_bad_seq, expected.first_bad_seq);
            EXPECT_EQ(check.newest, full.empty() ? std::nullopt : std::optional<Json>(full.back()));
        }
    }
}
