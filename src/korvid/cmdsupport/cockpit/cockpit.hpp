#pragma once
// The cockpit contract: the versioned envelope every `--json` document travels in, the
// function that prints it, and every model the cockpit reads back.

#include "korvid/cmdsupport/cockpit/context.hpp"
#include "korvid/cmdsupport/cockpit/diagram.hpp"
#include "korvid/cmdsupport/cockpit/docs.hpp"
#include "korvid/cmdsupport/cockpit/model.hpp"
#include "korvid/cmdsupport/cockpit/projects.hpp"
#include "korvid/cmdsupport/cockpit/sessions.hpp"
#include "korvid/cmdsupport/cockpit/state.hpp"

#include <string>

namespace korvid::cockpit {

// One number for the whole contract. Within one value the models only grow; anything that
// removes or changes a field raises it.
inline constexpr int CONTRACT_VERSION = 1;

// Prints {"v":CONTRACT_VERSION,"data":<record>} as one compact, plain-ASCII line on standard
// output. The text is complete before anything is written: a record holding a value with no
// JSON form (a non-finite float, text that is not UTF-8) throws ValueError and prints nothing.
void emit(const Model& data);

namespace detail {

// The line emit prints, without its line end.
[[nodiscard]] std::string document_line(const Model& data);

// Every model of the contract, documents and nested shapes alike.
inline constexpr const ModelSpec* ALL_MODELS[] = {
    &Session,
    &SessionListData,
    &ProcessLedger,
    &ProcessData,
    &SessionShowData,
    &ImpactData,
    &ProjectSummary,
    &ProjectListData,
    &ProjectShowData,
    &ProjectMetadataData,
    &PersonalCounts,
    &ConnectedInfo,
    &ContextStatusData,
    &ContextOwnedItem,
    &RuleItem,
    &RulesData,
    &MemoryItem,
    &MemoriesData,
    &SkillItem,
    &SkillsData,
    &ContextMutationData,
    &SpecSummary,
    &SpecListData,
    &SpecShowData,
    &CanonicalDocData,
    &StateCategoryData,
    &DiagramPosition,
    &DiagramDimensions,
    &DiagramElement,
    &DiagramConnection,
    &DiagramFlowStep,
    &DiagramFlow,
    &DiagramData,
    &Workspace,
    &WorkspaceListData,
};

} // namespace detail

} // namespace korvid::cockpit
