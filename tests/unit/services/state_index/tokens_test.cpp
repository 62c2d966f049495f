/*
 * Checks how text is reduced to a set of word stems and how facts are then chosen by the stems
 * they share with a source text. Tokenizing lower-cases, splits at anything outside a-z and 0-9,
 * drops short words and stop words, and stems what is left. The same steps written in Python
 * confirm it on harder texts, and the filter applies it to facts stored in the state document.
 */
#include "korvid/services/state_index/state_index.hpp"

#include "korvid/support/yaml/yaml.hpp"
#include "unit/support/python_oracle.hpp"

#include <gtest/gtest.h>

namespace korvid::state_index {
namespace {

using Strings = std::vector<std::string>;

TEST(Tokenize, KeepsTheStemsOfContentWordsAndDropsStopWordsAndNumbers) {
    // Stop words are dropped before stemming: list is a stop word, but listed is not, so its stem
    // list remains. In the same way handles survives as handl although handle is a stop word. 3
    // and v2 are too short to count.
    EXPECT_EQ(tokenize("The Payment-Service handles 3 retries, listed in config_v2."),
              (TokenSet{"service", "paym", "handl", "retri", "list"}));
    EXPECT_EQ(tokenize(""), TokenSet{});
    EXPECT_EQ(tokenize("the data is in a new file"), TokenSet{});
    // The accented letter is no token character, so it separates and only tat is left.
    EXPECT_EQ(tokenize("\xc3\x89TAT"), TokenSet{"tat"});
    EXPECT_EQ(tokenize("\xe2\x84\xaailo"), TokenSet{"kilo"}); // the Kelvin sign lowers to k
    // The first suffix in the list that leaves at least four letters is cut, and just one. payment
    // would keep three letters without ment, so ent goes and paym stays; creation is too short for
    // ation but loses tion. nation and capable would be left too short and stay whole, and
    // formally loses ly but keeps its al.
    const std::vector<std::pair<std::string, std::string>> stems = {
        {"payment", "paym"},    {"creation", "crea"},   {"nation", "nation"},
        {"listed", "list"},     {"services", "servic"}, {"service", "service"},
        {"formally", "formal"}, {"able", "able"},       {"capable", "capable"}};
    for (const auto& [word, stem] : stems)
        EXPECT_EQ(detail::stem(word), stem) << word;
}

// Tokens against the same rules written in Python, over texts that exercise lower-casing
// outside ASCII.
TEST(TokenizeOracle, MatchesPythonsLowerAndSplit) {
    const Strings texts = {
        "The Payment-Service handles 3 retries, listed in config_v2.",
        "\xc4\xb0STANBUL \xc3\x89TAT \xe2\x84\xaa"
        "ELVIN STRA\xc3\x9f"
        "E \xef\xac\x81NALLY",
        "\xce\xa3\xce\x99\xce\xa3\xce\xa5\xce\xa6\xce\x9f\xce\xa3 n\xc3\xa4tion caf\xc3\xa9s",
        "validation management happiness terrible readable action decision presence",
        "performance curious gaseous handling careful running quality famous active",
        "realism artist organise organize important different history library quickly",
        "created server boxes normal data2 abc123def x9y fetched fetch writes",
        "A\xe2\x80\x8b"
        "BC DEF\xcc\x81GH under_scored camelCaseWords UPPER lower",
    };
    // The stop words and the order of the suffixes here must agree with the library's, as the
    // first suffix that fits decides the stem.
    const char* script = R"(
import json, re, sys
STOP = set("""the and for this that with from into have has are was were been will can should
would not but also use used using all each when which where what how who other than then only
just more most some any every such both same does did may might must need take make like over
well still back add get set new val key type list dict str int def cls self null true false
none return import class file path data item value name test base util main func init run log
err res req ctx obj var config output input result update create delete handle build load save
read write send fetch""".split())
SUFFIXES = ["ation", "ment", "ness", "ible", "able", "tion", "sion", "ence", "ance", "ious",
            "eous", "ling", "ful", "ing", "ity", "ous", "ive", "ism", "ist", "ise", "ize", "ant",
            "ent", "ory", "ary", "ly", "ed", "er", "es", "al"]
def stem(t):
    for s in SUFFIXES:
        if t.endswith(s) and len(t) - len(s) >= 4:
            return t[:-len(s)]
    return t
def tokenize(text):
    words = re.split(r"[^a-z0-9]+", text.lower())
    return sorted({stem(w) for w in words if len(w) >= 3 and w not in STOP})
json.dump([tokenize(t) for t in json.load(open(sys.argv[1]))], open(sys.argv[2], "w"))
)";
    const auto run = testing::run_python(script, json::dump_compact(Json(texts)));
    if (!run.available)
        GTEST_SKIP() << "python3 is not available";
    const auto expected = json::parse(run.output);
    ASSERT_TRUE(expected.has_value());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto tokens = tokenize(texts[i]);
        // Python returns a sorted list, so this also requires the token set to iterate in sorted
        // order.
        EXPECT_EQ(Strings(tokens.begin(), tokens.end()), (*expected)[i].get<Strings>()) << texts[i];
    }
}

TEST(FilterFacts, FactsSharingThreeTokensInTheOrderOfTheirElements) {
    // The first and last facts of api share enough stems. The second shares two, retri and
    // payments, since only is a stop word, and 42 is no text. The fact under db shares exactly
    // three: gateway, queue and retri. Under text, facts is a string instead of a list and gives
    // nothing.
    const Json state = yaml::load(R"(
architecture:
  api:
    facts:
      - retries payments through the gateway queue
      - retries payments only
      - 42
      - the gateway queue retries payments again
  bare: {}
  empty: {facts: []}
  text: {facts: one text with gateway queue retries}
  none:
    facts: [nothing in common here]
  db:
    facts: [gateway queue retries]
  leaf: a text
)");
    const TokenSet source = tokenize("Retries of payments go through the gateway queue.");
    const auto relevant =
        filter_facts_by_tokens(source,
                               {"architecture.db", "architecture.api", "architecture.bare",
                                "architecture.empty", "architecture.text", "architecture.none",
                                "architecture.leaf", "architecture.missing", "architecture.db"},
                               &state);
    using Expected = std::vector<std::pair<std::string, Strings>>;
    EXPECT_EQ((Expected{relevant.begin(), relevant.end()}),
              (Expected{{"architecture.db", {"gateway queue retries"}},
                        {"architecture.api",
                         {"retries payments through the gateway queue",
                          "the gateway queue retries payments again"}}}));
    EXPECT_TRUE(filter_facts_by_tokens({}, {"architecture.db"}, &state).empty());
    // A null state is accepted and means that there are no facts.
    EXPECT_TRUE(filter_facts_by_tokens(source, {"architecture.db"}, nullptr).empty());
    EXPECT_TRUE(filter_facts_by_tokens(source, {}, &state).empty());
}

} // namespace
} // namespace korvid::state_index
