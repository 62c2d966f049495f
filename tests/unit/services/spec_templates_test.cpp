/*
 * Pins the change-spec templates and the functions that work on them. A table of sizes and digests
 * fixes each text, and the later tests build on those same texts: fill puts values into
 * placeholders, the technical lookup finds a template by type, is_stub tells an untouched file
 * from an edited one, and reference_for_stem gives the text a stem starts from. A deliberate
 * change to a template therefore needs a new size and digest here, and may also move the headings
 * and phrases quoted further down.
 */
#include "korvid/services/spec_templates.hpp"

#include "korvid/support/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvid::spec_templates;

// The published length and SHA-256 of every template (placeholders unfilled, final line feed
// included): one changed byte anywhere in a text changes what `spec new` writes and what the
// delta upload takes for untouched.
struct Published {
    const char* name;
    std::string_view text;
    // Bytes, not characters: the long dash in the capability heading takes three in UTF-8.
    std::size_t bytes;
    const char* sha256;
};

// The first two tests walk this table, so a template without a row here escapes both the digest
// check and the brace check.
const std::vector<Published> kPublished = {
    {"proposal", PROPOSAL_TEMPLATE, 335,
     "d39607c8852ecc9872a5446574527bf424f60a3bf6ede0ee37ac2e4059f17ebb"},
    {"design", DESIGN_TEMPLATE, 418,
     "bd4bbee106fcf323988599d4e27692c5920a7c256bf0e55f28664c239fc57fec"},
    {"design without context", DESIGN_TEMPLATE_NO_CONTEXT, 374,
     "2c83638cc5cdf1682739ebc21880f4ce0001b2be05d8df11c899a2261cb65eba"},
    {"tasks", TASKS_TEMPLATE, 51,
     "4c97d34c6a95901d67e0e19a16968163a673818f74b8b5aa17f46d3d18762b3a"},
    {"architecture", ARCHITECTURE_DELTA_TEMPLATE, 458,
     "780b403512e0a8fa649ca4dc7d95e2d6d1e9797f8b2d96be7c316353c26237f7"},
    {"data model", DATA_MODEL_DELTA_TEMPLATE, 217,
     "85c350ce13aff8b7a4f13e57ab90a00a8c360000bfe2ed61c16d03be1c516121"},
    {"surface area", SURFACE_AREA_DELTA_TEMPLATE, 303,
     "0ac51a67324476ccac825b75dae7197a2e2784464abe5000002698722fd7085d"},
    {"data flows", DATA_FLOWS_DELTA_TEMPLATE, 207,
     "71ba382b42375f695c3fd6821ba4fe0575eab068658175409071e624e50a72a6"},
    {"external services", EXTERNAL_SERVICES_DELTA_TEMPLATE, 193,
     "a534d1170219ca48f63131a866a28e670f1c5a0cc6cd8438e292b79e1f509a0b"},
    {"tech stack", TECH_STACK_DELTA_TEMPLATE, 181,
     "3adf9018042f537acc5a291c0117faa248e59f58d8909a79026d467e89f44319"},
    {"rules", RULES_DELTA_TEMPLATE, 243,
     "120b2fbb588fa209451759b57671a6705b3711a36b1bb93bdc8b952477971fe3"},
    {"capability", CAPABILITY_DELTA_TEMPLATE, 515,
     "a8e587049c76adaba69be2cb2725cc794c0d5d3e1199143c99f202ab58cb03a2"},
    {"generic delta", DELTA_SPEC_TEMPLATE, 269,
     "d281dda0fd37a3465d1d6eac7bd60c358d73b8bfd88023e1c1df1e04d45400a8"},
};

TEST(SpecTemplates, EveryTemplateIsByteForByteThePublishedText) {
    for (const auto& t : kPublished) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(t.text.size(), t.bytes);
        // Catches edits that keep the length, which the size check above lets through.
        EXPECT_EQ(korvid::hash::sha256_hex(t.text), t.sha256);
        EXPECT_NE(t.text.front(), '\n');
        // With a single byte, size() - 2 below would wrap round to a huge index, so the test has
        // to stop here.
        ASSERT_GE(t.text.size(), 2u);
        EXPECT_EQ(t.text.back(), '\n');
        EXPECT_NE(t.text[t.text.size() - 2], '\n') << "exactly one final line break";
    }
}

TEST(SpecTemplates, OnlyTheTwoPlaceholdersHoldBraces) {
    for (const auto& t : kPublished) {
        SCOPED_TRACE(t.name);
        // Every template goes through both fills, so fill must also accept a text that lacks the
        // field. Once both are emptied, a brace still left would be a mistyped or unknown
        // placeholder.
        std::string without = fill(fill(t.text, "domain", ""), "affected_elements", "");
        EXPECT_EQ(without.find_first_of("{}"), std::string::npos);
    }
    // This placeholder has a line of its own, so a list of several lines can take its place.
    EXPECT_NE(DESIGN_TEMPLATE.find("\n{affected_elements}\n"), std::string_view::npos);
    // Shows that both occurrences are filled: "{domain}" is 8 bytes and "x" is 1, so each saves 7,
    // and 515 bytes become 501.
    EXPECT_EQ(fill(CAPABILITY_DELTA_TEMPLATE, "domain", "x").size(),
              CAPABILITY_DELTA_TEMPLATE.size() - 2 * (std::string_view("{domain}").size() - 1));
}

TEST(SpecTemplates, TechnicalTemplatesInWritingOrderWithTheirHeadings) {
    // The headings are spelled out because they can't be derived from the type: data_flows has
    // "Data Flow" in the singular.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"architecture", "# Architecture deltas"},
        {"data_model", "# Data Model deltas"},
        {"surface_area", "# Surface Area deltas"},
        {"data_flows", "# Data Flow deltas"},
        {"external_services", "# External Services deltas"},
        {"tech_stack", "# Tech Stack deltas"},
        {"rules", "# Rules deltas"},
    };
    // Must stop the test on a mismatch, since the loop indexes both lists by the same number.
    ASSERT_EQ(TECHNICAL_DELTA_TEMPLATES.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [type, text] = TECHNICAL_DELTA_TEMPLATES[i];
        EXPECT_EQ(type, expected[i].first);
        EXPECT_EQ(text.substr(0, text.find('\n')), expected[i].second);
        EXPECT_EQ(technical_delta_template(type), text);
    }
    // The lookup knows the seven technical types only, by exact spelling: neither the generic
    // delta nor a capitalised name finds anything.
    EXPECT_FALSE(technical_delta_template("delta"));
    EXPECT_FALSE(technical_delta_template("Architecture"));
}

TEST(SpecTemplates, FillInsertsTheValueVerbatimAndOnlyOnce) {
    const std::string filled = fill(CAPABILITY_DELTA_TEMPLATE, "domain", "add-payments");
    EXPECT_EQ(filled.substr(0, filled.find('\n')), "# Capability deltas — add-payments");
    EXPECT_NE(filled.find("The filename (add-payments.md) names"), std::string::npos);
    // The form in angle brackets is plain text for the reader, not a placeholder, and must survive
    // the fill.
    EXPECT_NE(filled.find("add additional <domain>.md files"), std::string::npos);

    // A value that itself looks like a placeholder stays as given.
    const std::string braces = fill(CAPABILITY_DELTA_TEMPLATE, "domain", "{domain}{x}");
    // A fill that searched its own output again would find {domain} inside the value and replace
    // it a second time.
    EXPECT_EQ(braces.substr(0, braces.find('\n')), "# Capability deltas — {domain}{x}");

    const std::string design =
        fill(DESIGN_TEMPLATE, "affected_elements", "- **A** (service): {not a field}");
    EXPECT_NE(design.find("\n- **A** (service): {not a field}\n"), std::string::npos);
}

// The untouched-file rule for each kind of stem: a primitive type, the generic `delta`, and
// any other stem read as a capability domain.
TEST(SpecTemplates, StubRuleByStemKind) {
    const std::string arch(ARCHITECTURE_DELTA_TEMPLATE);
    const std::string generic(DELTA_SPEC_TEMPLATE);
    const std::string payments = fill(CAPABILITY_DELTA_TEMPLATE, "domain", "add-payments");
    // Rewrites each line feed as the given ending, to imitate files saved with CR LF or with a
    // lone CR.
    auto line_ends = [](const std::string& s, std::string_view end) {
        std::string out;
        for (char c : s)
            out += c == '\n' ? std::string(end) : std::string(1, c);
        return out;
    };
    auto crlf = [&](const std::string& s) { return line_ends(s, "\r\n"); };
    struct Case {
        const char* what;
        std::string stem;
        std::string text;
        bool stub;
    };
    // The results match a comparison with the reference text of the stem, after line ends are
    // unified and white space, Unicode spaces included, is trimmed from both ends. The same text
    // can thus be a stub under one name and not under another: the add-payments text under
    // "billing" differs from the billing reference, which names another domain. An empty file
    // equals no reference, so it is not a stub.
    const std::vector<Case> cases = {
        {"technical as written", "architecture", arch, true},
        {"technical with CR LF", "architecture", crlf(arch), true},
        {"technical with lone CR line ends", "rules",
         line_ends(std::string(RULES_DELTA_TEMPLATE), "\r"), true},
        {"technical with blank lines and spaces around", "architecture",
         "\n\n  \t" + arch + "\n\n\n   ", true},
        {"technical with Unicode spaces around", "data_model",
         "\u00a0" + std::string(DATA_MODEL_DELTA_TEMPLATE) + "\u2003\u3000", true},
        {"technical with a requirement added", "architecture",
         arch + "### Requirement: Queue\nA queue.\n", false},
        {"technical compared with another type's template", "data_model", arch, false},
        {"technical with a case change", "architecture",
         "# architecture deltas" + arch.substr(arch.find('\n')), false},
        {"generic delta as written", "delta", generic, true},
        {"generic delta with CR LF", "delta", crlf(generic), true},
        {"generic delta with one requirement", "delta",
         generic + "\n### Requirement: Login\nUsers can log in.\n", false},
        {"capability under its own name", "add-payments", payments, true},
        {"capability with CR LF and trailing blanks", "add-payments", crlf(payments) + "\r\n\r\n",
         true},
        {"capability moved to another name", "billing", payments, false},
        {"capability file named like a primitive type", "architecture", payments, false},
        {"generic body under a capability name", "billing", generic, false},
        {"empty file", "architecture", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_stub(c.stem, c.text), c.stub);
    }

    // White space inside the text is part of it: a doubled blank line is an edit.
    std::string doubled = arch;
    // Relies on the architecture template having this heading: if it went, find would give npos
    // and insert would throw std::out_of_range.
    doubled.insert(doubled.find("## ADDED"), "\n");
    EXPECT_FALSE(is_stub("architecture", doubled));
}

// The stem alone picks the text. One that is neither a technical type nor "delta" is taken as a
// capability domain and filled in, as "auth" is here.
TEST(SpecTemplates, ReferenceForEachStemKind) {
    EXPECT_EQ(reference_for_stem("tech_stack"), TECH_STACK_DELTA_TEMPLATE);
    EXPECT_EQ(reference_for_stem("delta"), DELTA_SPEC_TEMPLATE);
    EXPECT_EQ(reference_for_stem("auth"), fill(CAPABILITY_DELTA_TEMPLATE, "domain", "auth"));
}

} // namespace
