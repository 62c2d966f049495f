// `korvid ledger process` (the derived process section, the cockpit's producer) and
// `korvid ledger show` (the raw records, with the chain check on request).

#include "korvid/cmdsupport/cockpit/cockpit.hpp"
#include "korvid/commands/ledger/ledger.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/json/member.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

namespace korvid::ledger {

namespace {

namespace chain = process_ledger;

// An option that was not given is an empty string, so --slug "" reads the same as no --slug at
// all.
std::optional<std::string> unless_empty(const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

// The change named by --slug or bound to this session; without one, the error line and 1.
std::pair<stdfs::path, std::string> change_or_exit(const std::string& slug) {
    const stdfs::path root = repo::get_repo_root();
    auto resolved =
        chain::resolve_slug(root, {.explicit_slug = unless_empty(slug), .allow_mint = false});
    // Throwing lets both views use the returned pair without a check of their own. The message is
    // escaped because slugs listed in it could otherwise be read as console markup.
    if (!resolved) {
        output::error(console::escape(detail::no_active_change(root)));
        throw Exit{1};
    }
    return {root, *resolved};
}

// The result is markup: callers leave it unescaped and escape only the data they append.
std::string dim_glint() {
    return "  [dim]" + std::string(output::GLINT) + "[/dim] ";
}

// The --json branch comes before the missing-ledger test, so a program still gets a record where a
// person gets the dim line. A change without a ledger is not treated as an error.
void process_view(const std::string& slug_option, bool as_json) {
    const auto [root, slug] = change_or_exit(slug_option);
    const auto section = chain::derive_process_section(root, slug);
    Json input = Json::object();
    input["has_ledger"] = section.has_value();
    if (section)
        for (const auto& [key, value] : section->items())
            input[key] = value;
    const auto record = cockpit::ProcessData(input);
    if (as_json) {
        cockpit::emit(record);
        return;
    }
    if (!section) {
        output::console().println("  [dim]no ledger for " + console::escape(slug) + "[/dim]");
        return;
    }
    // Reached only with a section: the lookups below have no fallback for an absent key, unlike
    // those in record_line.
    const Json& data = record.dump();
    const Json& ledger = data["ledger"];
    output::console().println(dim_glint() + console::escape(slug) +
                              "  records=" + json::text_form(ledger["records"]) +
                              "  chain=" + (ledger["chain_verified"].get<bool>() ? "✓" : "✗") +
                              "  review_rounds=" + json::text_form(data["review_rounds"]));
}

// A limit of 0 means no cut, so leaving out --limit lists all the records.
struct ShowOptions {
    std::string slug;
    long long limit = 0;
    bool verify = false;
    bool as_json = false;
};

// Builds one console line and leaves out optional parts that are absent. Seq 4, kind test, round 2
// and exit 0, with no ts, give "#4  ?  test  round=2  exit=0" after the glint.
std::string record_line(const Json& record) {
    const Json data = json::member_or(record, "data", Json::object(), json::Falsy::Missing);
    const Json evidence = json::member_or(data, "evidence", Json::object(), json::Falsy::Missing);
    auto value = [](const Json& object, std::string_view key) { return json::member(object, key); };
    std::vector<std::string> fields;
    fields.push_back("#" + json::text_form(value(record, "seq")));
    fields.push_back(record.contains("ts") ? json::text_form(record["ts"]) : std::string("?"));
    const Json kind = value(data, "kind");
    fields.push_back(json::text_form(json::is_falsy(kind) ? value(record, "event") : kind));
    // Tested for null, not falsiness, so that round 0 still shows; the exit code below is treated
    // alike, or exit=0 would vanish. A falsy ref or cmd is dropped.
    if (const Json round = value(data, "round"); !round.is_null())
        fields.push_back("round=" + json::text_form(round));
    if (const Json ref = value(data, "ref"); !json::is_falsy(ref))
        fields.push_back(json::text_form(ref));
    if (const Json cmd = value(evidence, "cmd"); !json::is_falsy(cmd))
        fields.push_back("`" + json::text_form(cmd) + "`");
    if (const Json code = value(evidence, "exit"); !code.is_null())
        fields.push_back("exit=" + json::text_form(code));
    std::string line = dim_glint();
    // Escaping each field after the glint's markup keeps record text such as [dim] literal.
    for (std::size_t i = 0; i < fields.size(); ++i)
        line += (i ? "  " : "") + console::escape(fields[i]);
    return line;
}

void show_view(const ShowOptions& o) {
    const auto [root, slug] = change_or_exit(o.slug);
    const auto records = chain::read(root, slug);
    if (o.verify) {
        // The whole ledger is checked before the limit applies, since a slice lacks the links
        // before it. The listing follows whichever way the check goes.
        const auto verdict = chain::verify_chain(records);
        if (verdict.ok)
            output::success(console::escape("[" + slug + "] chain verified (" +
                                            std::to_string(records.size()) + " records)"));
        else
            output::error(console::escape("[" + slug + "] chain BROKEN at seq " +
                                          json::text_form(verdict.first_bad_seq.value_or(Json()))));
    }
    // A positive limit keeps the last N records; a negative one drops the first N. Compared
    // before it is negated: the most negative value has no positive counterpart.
    std::size_t first = 0;
    // Signed, to compare with a negative limit. With 10 records, limit 3 starts at index 7, limit
    // 20 gives max(0, -10) = 0, limit -4 starts at 4, and -10 or lower starts at 10, which lists
    // nothing.
    const auto n = static_cast<long long>(records.size());
    if (o.limit > 0)
        first = static_cast<std::size_t>(std::max(0LL, n - o.limit));
    else if (o.limit < 0)
        first = static_cast<std::size_t>(o.limit <= -n ? n : -o.limit);
    if (o.as_json) {
        // Goes straight to std::cout, since the console would take brackets in the JSON for
        // markup.
        for (std::size_t i = first; i < records.size(); ++i)
            std::cout << json::dump_default(records[i]) << "\n";
        std::cout.flush();
        return;
    }
    for (std::size_t i = first; i < records.size(); ++i)
        output::console().println(record_line(records[i]));
    if (o.verify && first >= records.size())
        output::console().println("  [dim](empty ledger)[/dim]");
}

} // namespace

void add_view_commands(CLI::App& group) {
    // CLI11 writes to these while parsing, after this function has returned, so plain locals would
    // dangle. The callback's captured pointers keep them alive.
    auto process_slug = std::make_shared<std::string>();
    auto process_json = std::make_shared<bool>(false);
    CLI::App* process =
        group.add_subcommand("process", "Derived process section for a change (cockpit producer).");
    process->add_option("--slug", *process_slug, "Change slug (default: active loop binding).");
    process->add_flag("--json", *process_json, "Emit the versioned process-section contract.");
    process->callback([process_slug, process_json] { process_view(*process_slug, *process_json); });

    // One shared object backs all four options, under the same lifetime rule as above.
    auto o = std::make_shared<ShowOptions>();
    CLI::App* show =
        group.add_subcommand("show", "Raw ledger records for a change (forensic view).");
    show->add_option("--slug", o->slug, "Change slug (default: active loop binding).");
    show->add_option("--limit", o->limit, "Show only the last N records.");
    show->add_flag("--verify", o->verify, "Verify the hash chain and report the result.");
    show->add_flag("--json", o->as_json, "Raw JSONL records.");
    show->callback([o] { show_view(*o); });
}

} // namespace korvid::ledger
