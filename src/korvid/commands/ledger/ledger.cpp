// `korvid ledger` and its hidden `mark`: typed by a person, run by an agent, or fired by an
// agent's plan-approval hook.

#include "korvid/commands/ledger/ledger.hpp"

#include "korvid/agents/adapter.hpp"
#include "korvid/agents/registry.hpp"
#include "korvid/display/output.hpp"
#include "korvid/platform/cli_host.hpp"
#include "korvid/platform/hook_payload.hpp"
#include "korvid/platform/local_config.hpp"
#include "korvid/platform/paths.hpp"
#include "korvid/platform/repo/repo.hpp"
#include "korvid/platform/warnings.hpp"
#include "korvid/services/process_ledger/process_ledger.hpp"
#include "korvid/support/confine.hpp"
#include "korvid/support/console/console.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/fail_soft.hpp"
#include "korvid/support/hash.hpp"
#include "korvid/support/log.hpp"
#include "korvid/support/text/text.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

namespace korvid::ledger {

namespace {

// Records milestones in a change's ledger, either by hand or from an agent's hook. The mark
// callback sends the parsed arguments to mark_by_hand, which reports failures to the user, or to
// mark_from_hook, which stays quiet. Both check the evidence first, then settle on a change and
// write through append, but only the hook path reads a payload from stdin, hashes the plan in it
// and skips a repeat of the last record. The helpers in detail do the parsing and the decisions.
const log::Logger& logger() {
    return log::get("korvid_gatekit.commands.milestonebook");
}

namespace chain = process_ledger;

constexpr std::string_view GROUP_HELP =
    "Record and inspect the process ledger for in-flight changes.\n"
    "\n"
    "\b\n"
    "Milestone kinds — how the work went:\n"
    "    spec-approved     a human approved the plan (--ref captures its hash)\n"
    "    wave-verified     a wave of a broken-down spec completed\n"
    "    review-round      one round of review happened (--round, monotonic)\n"
    "    review-clean      a review round found nothing blocking\n"
    "    tests-run         a test command ran (evidence: cmd, exit)\n"
    "    dod-checked       definition of done verified\n"
    "    sealed            the change closed at a commit\n"
    "    released          shipped\n"
    "\n"
    "\b\n"
    "Milestone kinds — what an auditor asks about the session:\n"
    "    bypassed-control  a gate, test run or attestation was skipped, and why\n"
    "                      (requires --evidence control= and --evidence reason=)\n"
    "    human-approved    a human approved the CHANGE (not just the plan)\n"
    "    rules-evaluated   rules evaluated, with per-rule outcomes\n"
    "    scope-changed     work moved outside its declared scope\n"
    "    gate-yield        the harness blocked until a gate was satisfied\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    korvid ledger mark review-clean --round 2\n"
    "    korvid ledger mark spec-approved --ref .korvid/changes/my-change/design.md\n"
    "    korvid ledger mark bypassed-control --evidence control=tests --evidence "
    "reason=\"flaky suite, tracked in #412\"\n"
    "    korvid ledger mark human-approved --evidence by=tirsa --evidence via=\"PR review\"\n"
    "    korvid ledger show --verify";

// The only kinds a hook may mark: a plan approval the harness witnessed.
constexpr std::string_view HOOK_MARKABLE_KIND = "spec-approved";
// The payload's tool_name has to equal this text exactly, or enrich_from_hook yields nothing.
constexpr std::string_view PLAN_TOOL = "ExitPlanMode";
constexpr std::size_t SOURCE_MAX = 200;

// The values of one mark call. ref and round are optionals, so that "not given" differs from an
// empty path or round 0; for slug and agent empty text means not given, and unless_empty converts
// it where it is passed on.
struct MarkArgs {
    std::string kind;
    std::string slug;
    std::optional<std::string> ref;
    std::optional<std::int64_t> round;
    std::vector<std::string> evidence;
    bool from_hook = false;
    std::string agent;
    bool as_json = false;
};

std::optional<std::string> unless_empty(const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

std::string valid_kinds() {
    std::vector<std::string> kinds(chain::MILESTONE_KINDS.begin(), chain::MILESTONE_KINDS.end());
    return text::join(kinds, ", ");
}

// The session id written into the record when the hook payload gave none: the named agent's,
// else the detected one's. A failing lookup leaves it absent.
std::optional<std::string> adapter_session_id(const stdfs::path& root, const std::string& agent) {
    try {
        const adapter::AgentAdapter* a =
            agent.empty() ? registry::detect_active_agent() : registry::get_adapter_by_name(agent);
        // Without an adapter, whether none was detected or none has the given name, the function
        // falls through to nullopt.
        if (a)
            return a->get_session_id(root);
    } catch (const std::exception&) {
        fail_soft::fell_back(logger(), "Session id lookup failed");
    }
    return std::nullopt;
}

// A person's or an agent's mark: the kind is checked before any change is chosen, so that a
// failed mark never mints and binds an ad-hoc change.
std::string choose_change(const stdfs::path& root, const MarkArgs& a) {
    if (!chain::is_milestone_kind(a.kind))
        throw chain::LedgerValidationError("unknown milestone kind " + text::quoted(a.kind) +
                                           " (valid: " + valid_kinds() + ")");
    // The first attempt forbids minting, so it can only find a change that already exists. A new
    // one is minted further down, and only when nothing is in flight; if something is, the user
    // has to choose with --slug.
    auto resolved =
        chain::resolve_slug(root, {.explicit_slug = unless_empty(a.slug), .allow_mint = false});
    if (resolved)
        return *resolved;
    const auto in_flight = chain::in_flight_slugs(root);
    if (!in_flight.empty())
        throw CommandError("multiple changes in flight (" + text::join(in_flight, ", ") +
                           ") — pass --slug");
    // Dereferenced directly, so this relies on resolve_slug returning a slug whenever minting is
    // allowed.
    return *chain::resolve_slug(root, {.allow_mint = true});
}

void write_record(const Json& record) {
    std::cout << json::dump_default(record) << "\n";
    std::cout.flush();
}

// The single place where both paths write. A session id from the payload wins over the adapter
// lookup, and empty evidence is passed as absent rather than as an empty object. provenance tells
// the paths apart: "self" by hand, "harness" from the hook.
Json append(const stdfs::path& root, const std::string& slug, const std::string& kind,
            const Json& evidence, const std::optional<std::string>& ref, const MarkArgs& a,
            const std::optional<std::string>& session_id, std::string_view provenance) {
    return chain::mark_milestone(
        root, slug, kind,
        {.ref = ref,
         .round = a.round,
         .evidence = evidence.empty() ? std::nullopt : std::optional<Json>(evidence),
         .agent = unless_empty(a.agent),
         .session_id = session_id ? session_id : adapter_session_id(root, a.agent),
         .provenance = std::string(provenance)});
}

void mark_by_hand(const MarkArgs& a) {
    try {
        const stdfs::path root = repo::get_repo_root();
        // Evidence is parsed and checked before choose_change runs, so a malformed pair or a
        // missing reason cannot leave a newly minted change behind.
        const Json evidence = detail::parse_evidence(a.evidence);
        detail::require_bypass_evidence(a.kind, evidence);
        const std::string slug = choose_change(root, a);
        const Json record = append(root, slug, a.kind, evidence, a.ref, a, std::nullopt, "self");
        if (a.as_json) {
            write_record(record);
            return;
        }
        // The whole message is escaped because the slug stands in square brackets, which the
        // console would otherwise take for a style tag.
        output::success(console::escape("[" + slug + "] " + a.kind + " recorded (seq " +
                                        json::text_form(record.value("seq", Json())) + ")"));
    } catch (const CommandError&) {
        // These two kinds of error go on unchanged to the caller. They are caught ahead of the
        // general handler, which would otherwise wrap them in "ledger mark failed" and end with
        // code 1.
        throw;
    } catch (const UsageError&) {
        throw;
    } catch (const std::exception& e) {
        output::error(console::escape(std::string("ledger mark failed: ") + e.what()));
        throw Exit{1};
    }
}

// The hook path: whatever happens once the arguments are parsed, it ends with 0 and prints
// nothing but the record under --json.
void mark_from_hook(const MarkArgs& a) {
    try {
        const stdfs::path root = repo::get_repo_root();
        // The switch is read before stdin, so a repository that has turned hook marks off does no
        // further work.
        if (!detail::hook_marks_enabled(local_config::load_repo_config(root).mapping()))
            return;
        const Json payload = hook_payload::read_hook_payload();
        std::optional<std::string> session_id;
        // A session id that is not a string is treated as absent; the later steps accept that and
        // append then asks the adapter.
        if (payload.is_object() && payload.contains("session_id") &&
            payload["session_id"].is_string())
            session_id = payload["session_id"].get<std::string>();
        const Json evidence = detail::parse_evidence(a.evidence);
        detail::require_bypass_evidence(a.kind, evidence);
        if (!payload.is_object() || payload.empty())
            return;
        // This comes before any slug is resolved or bound, so a hook fired for another tool or
        // with a blank plan leaves no binding behind.
        auto enriched = detail::enrich_from_hook(a.kind, payload, evidence);
        if (!enriched)
            return;
        // An existing change for the session is looked up first, and binding is tried only when
        // there is none. If that gives nothing either, the mark is dropped without a message.
        auto slug = chain::resolve_session_slug(root, unless_empty(a.slug), session_id,
                                                unless_empty(a.agent));
        if (!slug)
            slug = chain::bind_session_slug(root, session_id, unless_empty(a.agent));
        if (!slug)
            return;
        // The same approval can be reported twice in a row; the second report is dropped here.
        if (detail::duplicate_at_head(root, *slug, enriched->kind, enriched->evidence))
            return;
        const Json record = append(root, *slug, enriched->kind, enriched->evidence, a.ref, a,
                                   session_id, "harness");
        if (a.as_json)
            write_record(record);
    } catch (const confine::OutsideWorkspaceError& refused) {
        // A committed link would carry the ledger out of the clone: said, never written.
        warnings::warn(refused.what());
    } catch (const std::exception&) {
        // The agent must never be disturbed by a failed mark.
        fail_soft::fell_back(logger(), "Mark from the hook not recorded");
    }
}

} // namespace

namespace detail {

// Builds an object from key=value texts, where a repeated key keeps its last value. Values made
// only of digits become integers: "exit=0" stores the number 0, while "exit=-1" stays text because
// of the sign.
Json parse_evidence(const std::vector<std::string>& pairs) {
    Json out = Json::object();
    for (const auto& pair : pairs) {
        // Splits at the first equals sign, so "reason=a=b" gives the key reason and the value
        // "a=b". An empty key, as in "=x", is refused; an empty value is allowed.
        const auto eq = pair.find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError("evidence must be key=value, got " + text::quoted(pair));
        const std::string key = pair.substr(0, eq);
        const std::string value = pair.substr(eq + 1);
        const bool digits =
            !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        // The digit test is needed because std::stoll stops quietly at the first other character
        // and would read "12abc" as 12. "007" becomes 7, and 9223372036854775808, one past the
        // largest value, throws out_of_range and is kept as text.
        if (digits) {
            // Leading zeros read as the integer; a value beyond 64 bits stays text.
            try {
                out[key] = std::stoll(value);
                continue;
            } catch (const std::out_of_range&) {
                // Past the 64-bit range the digits stay text, below.
            }
        }
        out[key] = value;
    }
    return out;
}

// Applies to one kind only; for the others it returns at once. Both keys are examined before it
// throws, so a single message names everything that is absent.
void require_bypass_evidence(std::string_view kind, const Json& evidence) {
    if (kind != "bypassed-control")
        return;
    std::vector<std::string> missing;
    for (const std::string_view key : {"control", "reason"}) {
        const auto it = evidence.find(key);
        // A value of nothing but spaces counts as missing. text_form is needed because
        // parse_evidence may have stored a number, as for control=1.
        if (it == evidence.end() || text::strip(json::text_form(*it)).empty())
            missing.push_back("--evidence " + std::string(key) + "=...");
    }
    if (missing.empty())
        return;
    throw CommandError("bypassed-control needs " + text::join(missing, " and ") +
                       "\n  e.g. korvid ledger mark bypassed-control --evidence control=tests "
                       "--evidence reason=\"flaky suite, tracked in #412\"");
}

// Enabled unless harness.loops is the boolean false. A missing section, a section of another type
// or the text "false" all leave hook marks on.
bool hook_marks_enabled(const Json& config) {
    if (!config.is_object())
        return true;
    const auto harness = config.find("harness");
    if (harness == config.end() || !harness->is_object())
        return true;
    const auto loops = harness->find("loops");
    return !(loops != harness->end() && loops->is_boolean() && !loops->get<bool>());
}

// Turns a plan-approval payload into evidence. nullopt means that there is nothing to record,
// which the caller treats as a quiet end, not as an error.
std::optional<Enriched> enrich_from_hook(std::string_view kind, const Json& payload,
                                         const Json& evidence) {
    if (kind != HOOK_MARKABLE_KIND || !payload.is_object())
        return std::nullopt;
    const Json tool_name = payload.value("tool_name", Json());
    if (!tool_name.is_string() || tool_name.get<std::string>() != PLAN_TOOL)
        return std::nullopt;
    Json tool_input = payload.value("tool_input", Json());
    // A missing or null tool_input becomes an empty object, so it ends below as a missing plan.
    // Anything else that is not an object, such as non-empty text, throws, and mark_from_hook then
    // records nothing.
    if (json::is_falsy(tool_input))
        tool_input = Json::object();
    if (!tool_input.is_object())
        throw ValueError("tool_input is not a mapping");
    const Json plan = tool_input.value("plan", Json());
    if (!plan.is_string() || text::strip(plan.get_ref<const std::string&>()).empty())
        return std::nullopt;
    Json out = evidence.is_object() ? evidence : Json::object();
    // A source given with --evidence is kept; plan_hash, in contrast, is overwritten, so it comes
    // from the payload's plan whatever the arguments said.
    if (!out.contains("source"))
        out["source"] = std::string(text::prefix(tool_name.get<std::string>(), SOURCE_MAX));
    // Hashes the plan as received. The strip above serves only the blank test, so two plans that
    // differ in trailing spaces have different hashes.
    out["plan_hash"] = hash::sha256_hex(plan.get_ref<const std::string&>());
    return Enriched{std::string(kind), std::move(out)};
}

// Looks at the last record only. Approving plan A twice in a row is a duplicate, but A, then B,
// then A again is not, and neither is A with another milestone in between.
bool duplicate_at_head(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                       const Json& evidence) {
    const auto tail = chain::read_tail(paths::ledger_jsonl(repo_root, slug));
    if (!tail.last)
        return false;
    Json head = tail.last->value("data", Json());
    // value() throws when called on something that is not an object, so data of another type is
    // replaced before its fields are read. The evidence below is guarded in the same way.
    if (!head.is_object())
        head = Json::object();
    const Json head_kind = head.value("kind", Json());
    if (!head_kind.is_string() || head_kind.get<std::string>() != kind)
        return false;
    if (kind != HOOK_MARKABLE_KIND)
        return false;
    const Json head_evidence = head.value("evidence", Json());
    const Json head_hash =
        head_evidence.is_object() ? head_evidence.value("plan_hash", Json()) : Json();
    const Json new_hash = evidence.is_object() ? evidence.value("plan_hash", Json()) : Json();
    // Two absent hashes would compare equal as nulls; the falsy test keeps records without a hash
    // from counting as duplicates.
    return !json::is_falsy(head_hash) && head_hash == new_hash;
}

// Builds the message alone and changes nothing. In-flight slugs are added when there are some, to
// show what could be chosen.
std::string no_active_change(const stdfs::path& repo_root) {
    const auto in_flight = chain::in_flight_slugs(repo_root);
    std::string message = "no active change";
    if (!in_flight.empty())
        message += " — in flight: " + text::join(in_flight, ", ");
    return message;
}

} // namespace detail

void register_commands(CLI::App& root) {
    CLI::App* group = root.add_subcommand("ledger", std::string(GROUP_HELP));
    group->require_subcommand(1);

    // The option targets are shared because parsing happens after this function has returned. The
    // callback's captured copies keep them alive, where references to locals would dangle.
    auto a = std::make_shared<MarkArgs>();
    auto ref = std::make_shared<std::string>();
    auto round = std::make_shared<std::int64_t>(0);
    CLI::App* mark = group->add_subcommand(
        "mark", "Append a validated milestone to the active change's ledger.");
    // An empty group name keeps the subcommand out of the help listing; it can still be called.
    mark->group("");
    mark->add_option("KIND", a->kind)->required();
    mark->add_option("--slug", a->slug, "Change slug (default: this session's bound change).");
    auto* ref_opt =
        mark->add_option("--ref", *ref, "File this milestone attests to (hash captured).");
    auto* round_opt = mark->add_option("--round", *round, "Review round number (monotonic).");
    // Each --evidence takes exactly one value, and repeated uses are collected. Otherwise a vector
    // option could swallow the arguments that follow it.
    mark->add_option("--evidence", a->evidence, "Evidence key=value (repeatable).")
        ->take_all()
        ->expected(1)
        ->allow_extra_args(false);
    mark->add_flag("--from-hook", a->from_hook,
                   "Hook invocation: read stdin payload, always exit 0.");
    mark->add_option("--agent", a->agent,
                     "Agent identity (hook rows pass this explicitly; env detection can "
                     "misattribute when several agents share a machine).");
    mark->add_flag("--json", a->as_json, "Print the appended record as JSON.");
    mark->callback([a, ref, round, ref_opt, round_opt] {
        MarkArgs args = *a;
        // count() tells whether the option was typed. The value alone could not: round starts at
        // 0, so "--round 0" would look the same as no --round.
        if (ref_opt->count() > 0)
            args.ref = *ref;
        if (round_opt->count() > 0)
            args.round = *round;
        if (args.from_hook)
            mark_from_hook(args);
        else
            mark_by_hand(args);
    });
    add_view_commands(*group);
}

} // namespace korvid::ledger
