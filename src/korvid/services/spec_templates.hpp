#pragma once
// The texts a change spec is scaffolded from (`.korvid/changes/<slug>/`), and the rule that
// tells a delta file nobody has edited from one that declares something.
//
// Each text ends with one line feed. Two of them carry a placeholder: `{affected_elements}`
// in DESIGN_TEMPLATE and `{domain}` (twice) in CAPABILITY_DELTA_TEMPLATE; fill() puts a
// value in. No template holds another brace, and `<domain>` / `<name>` are literal text.
// The examples inside the delta templates sit in HTML comments, so a file left as
// scaffolded declares nothing.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvid::spec_templates {

// clang-format off
inline constexpr std::string_view PROPOSAL_TEMPLATE = R"stub(## Problem & Motivation

<!-- What problem does this feature solve? Who is affected? Why do we want to solve it? -->

## Proposed Solution

<!-- High-level approach. What changes? What stays the same? Why do it this way? -->

## Acceptance Criteria

<!-- Bullet list of must-haves for this feature to be considered complete. -->
- [ ]
)stub";

inline constexpr std::string_view DESIGN_TEMPLATE = R"stub(## Design

<!-- Technical design for this feature. -->

### Affected Elements

{affected_elements}

### Approach

<!-- How will this be implemented? Key decisions and trade-offs. -->

### Architecture Changes

<!-- Any new or modified architecture elements/connections, data entities, flows, surface area, or services/dependencies. -->

### Architecture Decisions

<!-- Any new or modified architecture decisions. -->
)stub";

inline constexpr std::string_view DESIGN_TEMPLATE_NO_CONTEXT = R"stub(## Design

<!-- Technical design for this feature. -->

### Approach

<!-- How will this be implemented? Key decisions and trade-offs. -->

### Architecture Changes

<!-- Any new or modified architecture elements/connections, data entities, flows, surface area, or services/dependencies. -->

### Architecture Decisions

<!-- Any new or modified architecture decisions. -->
)stub";

inline constexpr std::string_view TASKS_TEMPLATE = R"stub(## Tasks

<!-- Implementation checklist. -->
- [ ]
)stub";

inline constexpr std::string_view ARCHITECTURE_DELTA_TEMPLATE = R"stub(# Architecture deltas

Declare new, modified, or removed architecture elements (services,
modules, components). For connections between elements, use the form
`### Requirement: Source → Target` (the arrow signals a connection).

## ADDED

<!--
### Requirement: Rate Limit Store
In-memory cache for per-user rate limits.

### Requirement: Auth Service → Rate Limit Store
Auth service consults rate limit store on every login.
-->

## MODIFIED

## REMOVED
)stub";

inline constexpr std::string_view DATA_MODEL_DELTA_TEMPLATE = R"stub(# Data Model deltas

Declare data entities introduced, modified, or removed by this change.

## ADDED

<!--
### Requirement: Rate Limit Bucket
Per-user request budget with sliding window.
-->

## MODIFIED

## REMOVED
)stub";

inline constexpr std::string_view SURFACE_AREA_DELTA_TEMPLATE = R"stub(# Surface Area deltas

Declare external contracts: REST endpoints, CLI commands, queues, etc.
HTTP entries: use `### Requirement: METHOD /path` (e.g. `POST /api/auth/login`).

## ADDED

<!--
### Requirement: POST /api/auth/login
Returns session token for valid credentials.
-->

## MODIFIED

## REMOVED
)stub";

inline constexpr std::string_view DATA_FLOWS_DELTA_TEMPLATE = R"stub(# Data Flow deltas

Declare end-to-end data movement paths.

## ADDED

<!--
### Requirement: Login Throttling
Login attempts pass through rate limit store before authentication.
-->

## MODIFIED

## REMOVED
)stub";

inline constexpr std::string_view EXTERNAL_SERVICES_DELTA_TEMPLATE = R"stub(# External Services deltas

Declare third-party / infrastructure dependencies.

## ADDED

<!--
### Requirement: Redis Cluster
In-region rate-limit storage backend.
-->

## MODIFIED

## REMOVED
)stub";

inline constexpr std::string_view TECH_STACK_DELTA_TEMPLATE = R"stub(# Tech Stack deltas

Declare languages, frameworks, libraries, and tools.

## ADDED

<!--
### Requirement: redis
Added as the rate-limit cache backend.
-->

## MODIFIED

## REMOVED
)stub";

inline constexpr std::string_view RULES_DELTA_TEMPLATE = R"stub(# Rules deltas

Declare ADRs, principles, checks, or constraints.

## ADDED

<!--
### Requirement: rate-limits-applied-before-auth
All login endpoints must consult the rate limit store before checking credentials.
-->

## MODIFIED

## REMOVED
)stub";

inline constexpr std::string_view CAPABILITY_DELTA_TEMPLATE = R"stub(# Capability deltas — {domain}

Declare user-observable, testable capabilities introduced, modified, or
removed by this change. The filename ({domain}.md) names the capability
domain. Rename this file to match your domain (e.g. auth.md, billing.md);
add additional <domain>.md files as needed.

## ADDED

<!--
### Requirement: User can rotate API keys
Admins rotate without losing scoped access. Acceptance: rotation UI; old
key invalidated within 5 seconds; new key inherits scopes.
-->

## MODIFIED

## REMOVED
)stub";

inline constexpr std::string_view DELTA_SPEC_TEMPLATE = R"stub(## ADDED

<!-- New requirements for this feature. Use ### Requirement: <name> format. -->

## MODIFIED

<!-- Changes to existing requirements. Use ### Requirement: <name> format. -->

## REMOVED

<!-- Requirements being removed. Use ### Requirement: <name> format. -->
)stub";
// clang-format on

// The primitive types a change declares intent for, in the order `spec new` writes their
// delta files (`deltas/<type>.md`), each with its template.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7>
    TECHNICAL_DELTA_TEMPLATES{{
        {"architecture", ARCHITECTURE_DELTA_TEMPLATE},
        {"data_model", DATA_MODEL_DELTA_TEMPLATE},
        {"surface_area", SURFACE_AREA_DELTA_TEMPLATE},
        {"data_flows", DATA_FLOWS_DELTA_TEMPLATE},
        {"external_services", EXTERNAL_SERVICES_DELTA_TEMPLATE},
        {"tech_stack", TECH_STACK_DELTA_TEMPLATE},
        {"rules", RULES_DELTA_TEMPLATE},
    }};

// The template of a primitive type's delta file; absent for any other stem.
[[nodiscard]] std::optional<std::string_view> technical_delta_template(std::string_view stem);

// The template with every `{field}` replaced by value, inserted verbatim (the value is not
// scanned for placeholders again, so it may hold braces itself).
[[nodiscard]] std::string fill(std::string_view template_text, std::string_view field,
                               std::string_view value);

// The template a delta file of this stem was scaffolded from, filled: a primitive type's own
// template, the generic delta body for `delta`, else the capability template of the domain
// the stem names.
[[nodiscard]] std::string reference_for_stem(std::string_view stem);

// Whether a delta file (its stem and its text) still holds exactly what it was scaffolded
// with: both texts compared with CR LF and lone CR read as LF and with leading and trailing
// Unicode white space trimmed, case kept.
[[nodiscard]] bool is_stub(std::string_view stem, std::string_view text);

} // namespace korvid::spec_templates
