#include "korvid/support/errors.hpp"
#include "korvid/support/regex.hpp"

#include "param_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using korvid::regex::CompileError;
using korvid::regex::escape;
using korvid::regex::Match;
using korvid::regex::Regex;
using korvid::regex::Status;
namespace flags = korvid::regex;

enum class Op { Match, Search, Full };

struct MatchCase {
    const char* pattern;
    unsigned flags;
    Op op;
    std::string subject;
    std::optional<std::string> expected; // group 0, or no match
};

class RegexMatchTable : public testing::TestWithParam<MatchCase> {};

std::string match_case_name(const testing::TestParamInfo<MatchCase>& info) {
    const char* op = info.param.op == Op::Match    ? "match"
                     : info.param.op == Op::Search ? "search"
                                                   : "full";
    return korvid::testkit::param_name(info.index, std::string(op) + " " + info.param.pattern);
}

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.pattern) << " on " << testing::PrintToString(c.subject);
}

TEST_P(RegexMatchTable, FindsTheTextEachModeAndFlagMatches) {
    const MatchCase& c = GetParam();
    const Regex re(c.pattern, c.flags);
    const auto result = c.op == Op::Match    ? re.match(c.subject)
                        : c.op == Op::Search ? re.search(c.subject)
                                             : re.fullmatch(c.subject);
    if (!c.expected) {
        EXPECT_EQ(result.status, Status::NoMatch) << c.pattern << " on " << c.subject;
        EXPECT_FALSE(result.match);
        return;
    }
    ASSERT_EQ(result.status, Status::Matched) << c.pattern << " on " << c.subject;
    EXPECT_EQ(result.match->group(), *c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Semantics, RegexMatchTable,
    testing::Values(
        // match anchors at the start only, search does not, fullmatch needs both ends.
        MatchCase{"b", 0, Op::Match, "ab", std::nullopt}, MatchCase{"b", 0, Op::Search, "ab", "b"},
        MatchCase{"a", 0, Op::Match, "ab", "a"}, MatchCase{"a", 0, Op::Full, "ab", std::nullopt},
        // fullmatch backtracks into a longer alternative to reach the end.
        MatchCase{"a|ab", 0, Op::Full, "ab", "ab"},
        // $ matches at the end or before a final newline; \z only at the very end.
        MatchCase{"a$", 0, Op::Search, "a\n", "a"},
        MatchCase{"a\\z", 0, Op::Search, "a\n", std::nullopt},
        MatchCase{"a$", 0, Op::Search, "a\nb", std::nullopt},
        MatchCase{"^b$", flags::Multiline, Op::Search, "a\nb\nc", "b"},
        MatchCase{"a.b", 0, Op::Search, "a\nb", std::nullopt},
        MatchCase{"a.b", flags::DotAll, Op::Search, "a\nb", "a\nb"},
        MatchCase{"a b # comment", flags::Extended, Op::Search, "xab", "ab"},
        // Classes and case folding are Unicode-aware.
        MatchCase{"\\w+", 0, Op::Search, "  héllo wörld", "héllo"},
        MatchCase{"\\d+", 0, Op::Search, "x \u0663\u0664 y", "\u0663\u0664"},
        MatchCase{"\\s", 0, Op::Search, "a\u00a0b", "\u00a0"},
        MatchCase{"straße", flags::IgnoreCase, Op::Full, "STRAßE", "STRAßE"},
        MatchCase{"äbc", flags::IgnoreCase, Op::Search, "xÄBC", "ÄBC"},
        MatchCase{"\\bwörld\\b", 0, Op::Search, "hello wörld", "wörld"},
        // Named groups are written (?P<name>...) and referred to as (?P=name).
        MatchCase{"(?P<x>a+)(?P=x)", 0, Op::Full, "aaaa", "aaaa"},
        // Invalid UTF-8 in the subject: matched around, never an error.
        MatchCase{"c+", 0, Op::Search,
                  std::string("ab\xff\xfe"
                              "cc"),
                  "cc"},
        MatchCase{".*", 0, Op::Full, std::string("ab\xff"), std::nullopt},
        MatchCase{"(*NO_JIT).*", 0, Op::Full, std::string("ab\xff"), std::nullopt},
        MatchCase{"a\\z", 0, Op::Search, std::string("a\xff"), std::nullopt},
        MatchCase{"", 0, Op::Full, "", ""}),
    match_case_name);

TEST(Regex, MatchAndSearchStartAtPos) {
    const Regex b("b");
    EXPECT_EQ(b.match("ab", 1).match->start(), 1u);
    EXPECT_EQ(b.search("abab", 2).match->start(), 3u);
    // ^ is the start of the subject, not of the search position.
    EXPECT_FALSE(Regex("^b").search("ab", 1));
    // A lookbehind still sees the text before pos.
    EXPECT_TRUE(Regex("(?<=a)b").match("ab", 1));
    // A position past the end behaves as the end.
    const auto at_end = Regex("$").search("ab", 99);
    ASSERT_TRUE(at_end);
    EXPECT_EQ(at_end.match->start(), 2u);
}

TEST(Regex, GroupsNamedAndAbsent) {
    const Regex re(R"((?P<year>\d{4})-(?P<month>\d\d)(?:-(?P<day>\d\d))?|(x))");
    const auto result = re.search("on 2024-05 at");
    ASSERT_TRUE(result);
    const Match& m = *result.match;
    EXPECT_EQ(m.group(), "2024-05");
    EXPECT_EQ(m.named("year"), "2024");
    EXPECT_EQ(m.group(2), "05");
    EXPECT_EQ(m.start(1), 3u);
    EXPECT_EQ(m.end(2), 10u);
    // Groups that took no part, and names the pattern does not have.
    EXPECT_FALSE(m.named("day"));
    EXPECT_FALSE(m.has(4));
    EXPECT_EQ(m.start(4), Match::npos);
    EXPECT_EQ(m.group(4), "");
    EXPECT_FALSE(m.named("nope"));
    EXPECT_FALSE(m.has(99));
}

TEST(Regex, MatchOutlivesTheRegexItCameFrom) {
    std::optional<Match> m;
    {
        const Regex re("(?P<word>\\w+)");
        m = re.search("  hello").match;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->named("word"), "hello");
}

TEST(Regex, CompileErrorsCarryPcreMessage) {
    try {
        (void)Regex("a(b");
        FAIL() << "no exception";
    } catch (const korvid::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("missing closing parenthesis"), std::string::npos)
            << e.what();
    }
    CompileError error;
    EXPECT_FALSE(Regex::try_compile("ab[", 0, &error));
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(error.offset, 3u);
    EXPECT_FALSE(Regex::try_compile(std::string("a\xff")));
    // \C could split a code point, so it is refused.
    EXPECT_FALSE(Regex::try_compile("a\\Cb"));
    const auto ok = Regex::try_compile("(?P<n>x)", flags::IgnoreCase);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->pattern(), "(?P<n>x)");
    EXPECT_TRUE(ok->contains("aXa"));
}

// A pattern that calls a group, recursively or as a subroutine, could hold a JIT match for
// seconds before a limit stops it: in every form it does not compile, with either engine.
// Back-references, conditions and option changes, which look alike, still compile, and so does
// such a call's text where it is escaped.
TEST(Regex, GroupCallsDoNotCompile) {
    for (const char* pattern :
         {R"((|\g<1>)\d)", R"((|\g<1>)z)", R"(|\g<00>)", "a(?R)?", "(a)(?1)", "(a)(?-1)",
          "(?+1)(a)", "(?&n)(?<n>a)", "(?P>n)(?P<n>a)", R"((a)\g'1')", "(?x)(a) # c\n(?1)"}) {
        for (const unsigned engine : {unsigned(flags::None), unsigned(flags::Interpreted)}) {
            CompileError error;
            EXPECT_FALSE(Regex::try_compile(pattern, engine, &error)) << pattern;
            EXPECT_EQ(error.message, "recursion and subroutine calls are not supported") << pattern;
        }
        EXPECT_THROW((void)Regex(pattern), korvid::ValueError) << pattern;
    }
    for (const char* pattern : {R"((a)\1)", R"((a)\g1)", R"((a)\g{-1})", "(?i)a(?-i)b",
                                "(a)?(?(1)b|c)", "(?(R)a|b)", R"(\(?R\))", R"(\\g<1>)"})
        EXPECT_TRUE(Regex::try_compile(pattern)) << pattern;
    EXPECT_TRUE(Regex(R"(\\g<1>)").contains(R"(\g<1>)"));
}

// Catastrophic backtracking ends with LimitHit instead of hanging, whether the JIT or the
// interpreter runs the match.
TEST(Regex, PathologicalPatternsHitTheLimit) {
    const std::string line = std::string(10'000, 'a') + "b";
    for (const char* pattern : {"(a+)+$", "(*NO_JIT)(a+)+$"}) {
        const Regex re(pattern);
        EXPECT_EQ(re.search(line).status, Status::LimitHit) << pattern;
        EXPECT_EQ(re.match(line).status, Status::LimitHit) << pattern;
        EXPECT_FALSE(re.contains(line));
        EXPECT_TRUE(re.find_all(line).empty());
        EXPECT_EQ(re.sub("x", line), line);
    }
    // Deep backtracking without the JIT hits the depth limit.
    const Regex deep("(*NO_JIT)(?:(a)|b)*[cd]");
    EXPECT_EQ(deep.search(std::string(200'000, 'a')).status, Status::LimitHit);
}

// Without machine code the results are the same, and a runaway pattern still stops at a limit;
// only the interpreter's depth limit can stop a long harmless match the JIT completes.
TEST(Regex, InterpretedMatchesTheSameWithinTheLimits) {
    for (const char* pattern : {R"(\bgit\b[^;|&]*\s--no-verify\b)", R"(x{3}\s--no)", "^$"}) {
        const Regex jit(pattern);
        const Regex interpreted(pattern, flags::Interpreted);
        for (const std::string& subject : {std::string("git commit --no-verify"),
                                           "git " + std::string(50'000, 'x') + " --no-verify",
                                           std::string("xyxy"), std::string()})
            EXPECT_EQ(interpreted.search(subject).status, jit.search(subject).status)
                << pattern << " on " << subject.substr(0, 20);
    }
    const Regex runaway("(a+)+$", flags::Interpreted);
    EXPECT_EQ(runaway.search(std::string(10'000, 'a') + "b").status, Status::LimitHit);
    std::string alternating;
    for (int i = 0; i < 20'000; ++i)
        alternating += (i % 2) ? "a" : "b";
    EXPECT_EQ(Regex("(?:(a)|b)*c", flags::Interpreted).search(alternating + "c").status,
              Status::LimitHit);
    EXPECT_EQ(Regex("(?:(a)|b)*c").search(alternating + "c").status, Status::Matched);
}

// Long but benign subjects need more than PCRE2's small default JIT stack.
TEST(Regex, LongSubjectsMatchWithinTheJitStack) {
    std::string subject;
    for (int i = 0; i < 20'000; ++i)
        subject += (i % 2) ? "a" : "b";
    subject += "c";
    const Regex re("(?:(a)|b)*c");
    EXPECT_EQ(re.match(subject).status, Status::Matched);
    EXPECT_EQ(re.search(subject).status, Status::Matched);
    EXPECT_EQ(re.fullmatch(subject).status, Status::Matched);
}

struct FindAllCase {
    const char* pattern;
    std::string subject;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
};

class RegexFindAll : public testing::TestWithParam<FindAllCase> {};

TEST_P(RegexFindAll, EmptyMatchesStepOneCodePointAndMayTouchTheLastMatch) {
    const FindAllCase& c = GetParam();
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const Match& m : Regex(c.pattern).find_all(c.subject))
        spans.emplace_back(m.start(), m.end());
    EXPECT_EQ(spans, c.spans) << c.pattern << " on " << c.subject;
}

INSTANTIATE_TEST_SUITE_P(
    Semantics, RegexFindAll,
    testing::Values(FindAllCase{"\\w*", "ab cd", {{0, 2}, {2, 2}, {3, 5}, {5, 5}}},
                    FindAllCase{"x*", "abxd", {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}},
                    // One code point, not one byte, after an empty match.
                    FindAllCase{"", "é", {{0, 0}, {2, 2}}},
                    FindAllCase{"", std::string("a\xff"), {{0, 0}, {1, 1}, {2, 2}}},
                    FindAllCase{"\\d+", "a1b22c333", {{1, 2}, {3, 5}, {6, 9}}},
                    FindAllCase{"z", "abc", {}}),
    [](const testing::TestParamInfo<FindAllCase>& case_info) {
        return korvid::testkit::param_name(case_info.index, case_info.param.pattern);
    });

void PrintTo(const FindAllCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.pattern) << " on " << testing::PrintToString(c.subject);
}

struct SubCase {
    const char* pattern;
    const char* replacement;
    std::string subject;
    std::size_t count;
    std::string expected;
};

class RegexSub : public testing::TestWithParam<SubCase> {};

void PrintTo(const SubCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.pattern) << " to " << testing::PrintToString(c.replacement)
        << " on " << testing::PrintToString(c.subject);
}

TEST_P(RegexSub, ReplacesEveryMatchOrTheFirstCountWithTheExpandedTemplate) {
    const SubCase& c = GetParam();
    EXPECT_EQ(Regex(c.pattern).sub(c.replacement, c.subject, c.count), c.expected)
        << c.pattern << " / " << c.replacement;
}

INSTANTIATE_TEST_SUITE_P(
    Semantics, RegexSub,
    testing::Values(SubCase{"x*", "-", "abxd", 0, "-a-b--d-"}, SubCase{"", "-", "é", 0, "-é-"},
                    SubCase{"a", "x", "aaa", 2, "xxa"},
                    SubCase{R"((?P<w>\w+))", R"(<\g<w>>)", "héllo wörld", 0, "<héllo> <wörld>"},
                    SubCase{R"((\w)(\w))", R"(\2\1\g<0>\g<2>)", "ab", 0, "baabb"},
                    // A group that took no part adds nothing.
                    SubCase{"(a)|(b)", R"([\1\2])", "ab", 0, "[a][b]"},
                    // Character escapes, octal escapes, and escapes left as written.
                    SubCase{"a", R"(\101\0\n\t\\\&)", "a", 0, std::string("A\0\n\t\\\\&", 7)},
                    SubCase{"a", R"(\351)", "a", 0, "é"}),
    [](const testing::TestParamInfo<SubCase>& case_info) {
        return korvid::testkit::param_name(case_info.index, case_info.param.pattern);
    });

TEST(Regex, SubTemplateErrors) {
    const Regex re("(?P<n>a)");
    for (const char* bad : {R"(\q)", R"(\2)", R"(\g<nope>)", R"(\g<1)", R"(\g<>)", R"(\g1)",
                            R"(\10)", "x\\", R"(\400)", R"(\99)"}) {
        EXPECT_THROW((void)re.sub(bad, "a"), korvid::ValueError) << bad;
        // The template is checked even when nothing matches.
        EXPECT_THROW((void)re.sub(bad, "zzz"), korvid::ValueError) << bad;
    }
    EXPECT_EQ(re.sub(R"(\g<n>\g<1>\1)", "a"), "aaa");
}

TEST(Regex, EscapeQuotesEverySpecialCharacterAndRoundTrips) {
    EXPECT_EQ(escape("a.b*c?d+e(f)g[h]i{j}k|l^m$n\\o/p-q&r~s#t u\tv_é"),
              "a\\.b\\*c\\?d\\+e\\(f\\)g\\[h\\]i\\{j\\}k\\|l\\^m\\$n\\\\o/p\\-q\\&r\\~s\\#t\\ "
              "u\\\tv_é");
    const std::string tricky = "a.b*(c)[d]{2}|^$\\ #x\n\ty-z&~é";
    for (unsigned f : {unsigned(flags::None), unsigned(flags::Extended)}) {
        const Regex re(escape(tricky), f);
        EXPECT_TRUE(re.fullmatch(tricky)) << f;
        EXPECT_TRUE(Regex("[" + escape("]^-\\") + "]+", f).fullmatch("]^-\\")) << f;
    }
}

// One compiled pattern serves many threads at once, each with its own match data and JIT
// stack.
TEST(Regex, SharedAcrossThreads) {
    const Regex re(R"((?P<k>\w+)=(?:(a)|b)*c)");
    std::string subject;
    for (int i = 0; i < 200; ++i)
        subject += "key" + std::to_string(i) + "=" + std::string(3'000, 'b') + "c ";
    const std::size_t expected = re.find_all(subject).size();
    ASSERT_EQ(expected, 200u);
    std::vector<std::size_t> counts(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < counts.size(); ++t)
        threads.emplace_back([&, t] {
            // The anchored forms are built on first use, possibly by several threads.
            counts[t] += re.match(subject).match->end() == subject.find(' ');
            counts[t] += !re.fullmatch(subject);
            for (int round = 0; round < 5; ++round)
                counts[t] += re.find_all(subject).size();
        });
    for (auto& thread : threads)
        thread.join();
    for (const std::size_t count : counts)
        EXPECT_EQ(count, expected * 5 + 2);
}

} // namespace
