// Written files from Codex's patches. A structured patch report says exactly what applied;
// a raw apply_patch call only proposes paths, held back under the call's id until its
// output reports success. Only paths and kinds of change are kept, never patch bodies.

#include "korvid/agents/codex_cli/codex_cli.hpp"

#include "korvid/support/text/text.hpp"

namespace korvid::codex_cli {

// Pending changes live in two places kept in step: `values_` finds a call's changes by id,
// `order_` holds the same ids once each, oldest first. Whatever adds or removes an id must touch
// both, or eviction would drop the wrong call.
bool PendingMap::contains(std::string_view call_id) const {
    return values_.find(call_id) != values_.end();
}

// Setting an id again replaces its changes but keeps its place in `order_`, so it grows no younger
// and is not listed twice.
void PendingMap::set(const std::string& call_id, ChangeList value) {
    const auto [it, added] = values_.insert_or_assign(call_id, std::move(value));
    if (added)
        order_.push_back(call_id);
}

// Hands the changes over and forgets the call, so a second take of the same id gives nullopt.
// `call_id` is still read after the map entry is erased, so it must not view that entry's key.
std::optional<ChangeList> PendingMap::take(std::string_view call_id) {
    const auto it = values_.find(call_id);
    if (it == values_.end())
        return std::nullopt;
    ChangeList value = std::move(it->second);
    values_.erase(it);
    for (auto o = order_.begin(); o != order_.end(); ++o) {
        if (*o == call_id) {
            order_.erase(o);
            break;
        }
    }
    return value;
}

void PendingMap::pop_oldest() {
    if (order_.empty())
        return;
    // The map goes first, since its key is read from the front of `order_`.
    values_.erase(order_.front());
    order_.pop_front();
}

std::vector<std::string> PendingMap::keys() const {
    return {order_.begin(), order_.end()};
}

namespace detail {
namespace {

Json change(std::string_view path, std::string_view kind) {
    Json record = Json::object();
    record["path"] = std::string(path);
    record["change"] = std::string(kind);
    return record;
}

std::optional<std::string_view> patch_action(std::string_view word) {
    if (word == "Add")
        return "added";
    if (word == "Update")
        return "modified";
    if (word == "Delete")
        return "deleted";
    return std::nullopt;
}

std::optional<std::string_view> event_action(std::string_view type) {
    if (type == "add")
        return "added";
    if (type == "update")
        return "modified";
    if (type == "delete")
        return "deleted";
    return std::nullopt;
}

} // namespace

ChangeList raw_patch_changes(const Json& patch_input) {
    ChangeList out;
    if (!patch_input.is_string())
        return out;
    static const regex::Regex header(APPLY_PATCH_FILE_RE, regex::Multiline);
    const auto& text = patch_input.get_ref<const std::string&>();
    for (const auto& match : header.find_all(text)) {
        if (out.size() >= session_trace::MAX_WRITTEN_FILES)
            break;
        const std::string_view path = text::strip(match.group(2));
        if (path.empty())
            continue;
        // The dereference is unchecked: group 1 of the pattern may match only words `patch_action`
        // knows, so a new word must be added in both places.
        out.push_back(change(path, *patch_action(match.group(1))));
    }
    return out;
}

ChangeList structured_patch_changes(const Json& payload) {
    ChangeList out;
    if (!payload.is_object())
        return out;
    const auto success = payload.find("success");
    // Only a boolean true counts; a missing flag or the text "true" yields no changes.
    if (success == payload.end() || !success->is_boolean() || !success->get<bool>())
        return out;
    const auto changes = payload.find("changes");
    if (changes == payload.end() || !changes->is_object())
        return out;
    for (const auto& [key, description] : changes->items()) {
        if (out.size() >= session_trace::MAX_WRITTEN_FILES)
            break;
        const std::string_view path = text::strip(key);
        if (path.empty() || !description.is_object())
            continue;
        const auto type = description.find("type");
        if (type == description.end() || !type->is_string())
            continue;
        const auto kind = event_action(type->get_ref<const std::string&>());
        if (!kind)
            continue;
        const auto move = description.find("move_path");
        // A move counts only for an update with a non-blank target: a.txt moved to b.txt becomes
        // a.txt deleted and b.txt added. With a blank target, a.txt is just modified.
        if (*type == "update" && move != description.end() && move->is_string() &&
            !text::strip(move->get_ref<const std::string&>()).empty()) {
            out.push_back(change(path, "deleted"));
            // A move takes two places, so the limit is checked again; with one place left only the
            // deletion is kept.
            if (out.size() < session_trace::MAX_WRITTEN_FILES)
                out.push_back(change(text::strip(move->get_ref<const std::string&>()), "added"));
            continue;
        }
        out.push_back(change(path, *kind));
    }
    return out;
}

void remember_pending(PendingMap& state_map, const std::string& call_id, ChangeList value) {
    // Replacing a known id adds no entry, so it evicts nothing. A new id at the limit pushes out
    // the oldest call, whose later `take` then finds nothing.
    if (!state_map.contains(call_id) && state_map.size() >= MAX_PENDING_CALLS)
        state_map.pop_oldest();
    state_map.set(call_id, std::move(value));
}

void record_written_changes(SessionWalk& state, const ChangeList& changes) {
    for (const auto& record : changes)
        state.record_written(record);
}

} // namespace detail
} // namespace korvid::codex_cli
