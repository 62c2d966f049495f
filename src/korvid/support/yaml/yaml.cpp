// Reading YAML: libyaml's parser gives the events, and the values are composed from them
// here, typed the way a YAML 1.1 safe loader types them. Anchored values are kept as copies
// and aliases copy them again, so both count against the alias budget.

#include "korvid/support/yaml/yaml.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/yaml/scalar.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace korvid::yaml {
namespace {

using detail::PlainType;

constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";
constexpr std::string_view MERGE_TAG = "tag:yaml.org,2002:merge";

using Pairs = std::vector<std::pair<std::string, Json>>;

std::string_view view(const yaml_char_t* text, std::size_t length) {
    return text == nullptr ? std::string_view()
                           : std::string_view(reinterpret_cast<const char*>(text), length);
}

std::string_view view(const yaml_char_t* text) {
    return text == nullptr ? std::string_view()
                           : view(text, std::strlen(reinterpret_cast<const char*>(text)));
}

std::string where(const yaml_mark_t& mark) {
    return " at line " + std::to_string(mark.line + 1) + ", column " +
           std::to_string(mark.column + 1);
}

// libyaml's parser over one text; each event is released when the next one is read.
class EventReader {
  public:
    explicit EventReader(std::string_view text) {
        if (yaml_parser_initialize(&parser_) == 0)
            throw YamlError("out of memory for the YAML parser");
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
    }
    ~EventReader() {
        release();
        yaml_parser_delete(&parser_);
    }
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    const yaml_event_t& next() {
        release();
        if (yaml_parser_parse(&parser_, &event_) == 0)
            throw YamlError(error_text());
        held_ = true;
        return event_;
    }

  private:
    void release() noexcept {
        if (held_)
            yaml_event_delete(&event_);
        held_ = false;
    }

    [[nodiscard]] std::string error_text() const {
        std::string text;
        if (parser_.context != nullptr)
            text = std::string(parser_.context) + where(parser_.context_mark) + ": ";
        text += parser_.problem != nullptr ? parser_.problem : "malformed YAML";
        if (parser_.error == YAML_READER_ERROR)
            return text + " at byte " + std::to_string(parser_.problem_offset);
        return text + where(parser_.problem_mark);
    }

    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool held_ = false;
};

struct Cost {
    std::size_t nodes = 0;
    std::size_t bytes = 0;
    void add(const Cost& other) noexcept {
        nodes += other.nodes;
        bytes += other.bytes;
    }
};

// The value a composed node gives, with what it holds (aliases expanded) and how many
// collections deep it goes (0 for a scalar).
struct Composed {
    Json value;
    Cost cost;
    std::size_t height = 0;
};

// A collection being composed.
struct Frame {
    bool mapping = false;
    std::string anchor;
    Cost cost{1, 0};
    std::size_t height = 1;
    Json items;   // a sequence's items (an array once opened, if kept)
    Pairs merged; // a mapping's pairs from merge keys, in merge order
    Pairs own;    // its own pairs
    std::optional<std::string> key;
    bool merge_key = false;
    bool keep = true;   // false: past the compose depth; its content is checked, then dropped
    bool whole = false; // an anchored or merged value: everything under it is built
};

// The mapping's pairs as one object: merged pairs first so that its own keys win; a repeated
// key keeps its first place and takes the last value.
Json build_object(Pairs merged, Pairs own) {
    Json out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(merged.size() + own.size());
    std::unordered_map<std::string_view, std::size_t> index;
    for (Pairs* pairs : {&merged, &own}) {
        for (auto& [key, value] : *pairs) {
            const auto found = index.find(key);
            if (found != index.end()) {
                (object.begin() + static_cast<std::ptrdiff_t>(found->second))->second =
                    std::move(value);
                continue;
            }
            object.emplace_back(std::move(key), std::move(value));
            // The reserve above keeps the stored keys in place, so views of them stay valid.
            index.emplace(object.back().first, object.size() - 1);
        }
    }
    return out;
}

// Keys are text in JSON: a scalar that types as something else is written as JSON writes it
// (1, true, null, 1.5); collections cannot be keys.
std::string key_text(const Json& key) {
    if (key.is_object() || key.is_array())
        throw YamlError("found unhashable key");
    if (key.is_string())
        return key.get<std::string>();
    return json::dump_compact(key);
}

Json required(std::optional<Json> value, std::string_view type, std::string_view text) {
    if (!value)
        throw YamlError("invalid " + std::string(type) + " value '" + std::string(text) + "'");
    return std::move(*value);
}

class Composer {
  public:
    explicit Composer(const LoadOptions& options) : options_(options) {}

    // The events of one document, from just after its start to its end.
    Json document(EventReader& reader) {
        anchors_.clear();
        std::optional<Json> root;
        while (true) {
            const yaml_event_t& event = reader.next();
            switch (event.type) {
            case YAML_DOCUMENT_END_EVENT:
                return root ? std::move(*root) : Json(nullptr);
            case YAML_SCALAR_EVENT:
                on_scalar(event, root);
                break;
            case YAML_ALIAS_EVENT:
                on_alias(event, root);
                break;
            case YAML_SEQUENCE_START_EVENT:
                open(event.data.sequence_start.anchor, event.data.sequence_start.tag, false);
                break;
            case YAML_MAPPING_START_EVENT:
                open(event.data.mapping_start.anchor, event.data.mapping_start.tag, true);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                close(root);
                break;
            default:
                throw YamlError("unexpected event inside a document");
            }
        }
    }

  private:
    struct Anchored {
        Json value;
        Cost cost;
        std::size_t height = 0;
        bool complete = false;
    };

    [[nodiscard]] bool expecting_key() const {
        return !stack_.empty() && stack_.back().mapping && !stack_.back().key;
    }

    void charge(const Cost& cost) {
        spent_.add(cost);
        if (spent_.nodes > MAX_ALIAS_NODES || spent_.bytes > MAX_ALIAS_BYTES)
            throw YamlError("anchors and aliases expand to more than " +
                            std::to_string(MAX_ALIAS_NODES) + " nodes or " +
                            std::to_string(MAX_ALIAS_BYTES) + " bytes");
    }

    void name_anchor(std::string_view anchor) {
        if (anchors_.count(std::string(anchor)) != 0)
            throw YamlError("found duplicate anchor '" + std::string(anchor) + "'");
        anchors_.emplace(std::string(anchor), Anchored{});
    }

    void keep_anchored(const std::string& anchor, const Composed& done) {
        charge(done.cost);
        Anchored& slot = anchors_[anchor];
        slot.value = done.value;
        slot.cost = done.cost;
        slot.height = done.height;
        slot.complete = true;
    }

    void open(const yaml_char_t* anchor, const yaml_char_t* tag, bool mapping) {
        if (expecting_key())
            throw YamlError("found unhashable key");
        if (stack_.size() >= MAX_DEPTH)
            throw YamlError("document nested too deeply");
        const std::string_view tag_text = view(tag);
        const std::string_view expected = mapping ? "map" : "seq";
        if (!tag_text.empty() && tag_text != "!" &&
            tag_text != std::string(TAG_PREFIX) + std::string(expected))
            throw YamlError("could not determine a constructor for the tag '" +
                            std::string(tag_text) + "'");
        Frame frame;
        frame.mapping = mapping;
        frame.whole = anchor != nullptr || (!stack_.empty() && stack_.back().merge_key);
        if (frame.whole)
            ++whole_;
        frame.keep = kept_here();
        if (!mapping && frame.keep)
            frame.items = Json::array();
        if (anchor != nullptr) {
            frame.anchor = std::string(view(anchor));
            name_anchor(frame.anchor);
        }
        stack_.push_back(std::move(frame));
    }

    void close(std::optional<Json>& root) {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.whole)
            --whole_;
        Composed done;
        done.cost = frame.cost;
        done.height = frame.height;
        if (!frame.keep)
            done.value = frame.mapping ? Json::object() : Json::array();
        else if (frame.mapping)
            done.value = build_object(std::move(frame.merged), std::move(frame.own));
        else
            done.value = std::move(frame.items);
        if (!frame.anchor.empty())
            keep_anchored(frame.anchor, done);
        attach(std::move(done), root);
    }

    void on_alias(const yaml_event_t& event, std::optional<Json>& root) {
        const std::string name(view(event.data.alias.anchor));
        const auto found = anchors_.find(name);
        if (found == anchors_.end())
            throw YamlError("found undefined alias '" + name + "'");
        if (!found->second.complete)
            throw YamlError("found recursive alias '" + name + "'");
        charge(found->second.cost);
        // An alias puts a copy of its value where it stands: one deep enough at a deep
        // enough place nests past the limit that the text itself could not reach.
        if (stack_.size() + found->second.height > MAX_DEPTH)
            throw YamlError("document nested too deeply");
        if (expecting_key()) {
            Frame& top = stack_.back();
            top.key = key_text(found->second.value);
            top.merge_key = false;
            top.cost.add(found->second.cost);
            return;
        }
        attach({found->second.value, found->second.cost, found->second.height}, root);
    }

    void on_scalar(const yaml_event_t& event, std::optional<Json>& root) {
        const auto& scalar = event.data.scalar;
        const std::string_view text = view(scalar.value, scalar.length);
        const std::string_view tag = view(scalar.tag);
        // An untagged plain scalar, or one with the non-specific "!" tag, is typed by its
        // text, as the reference safe loader does.
        const bool implicit = (tag.empty() || tag == "!") && scalar.plain_implicit != 0;
        const Cost cost{1, text.size()};
        // Past the compose depth a plain scalar is not built, but a value that load() could
        // refuse is still typed, so that an outline read refuses what load() refuses: "=",
        // "<<", and a number of the integer or float form that holds none ("0x_"). No plain
        // key is ever refused.
        const bool as_key = expecting_key();
        if (implicit && scalar.anchor == nullptr &&
            (as_key ? !stack_.back().keep : !kept_here() && cannot_be_refused(text))) {
            if (as_key) {
                Frame& top = stack_.back();
                top.merge_key = text == "<<";
                top.key.emplace();
                top.cost.add(cost);
            } else {
                attach({Json(), cost}, root);
            }
            return;
        }
        if (expecting_key()) {
            Frame& top = stack_.back();
            top.merge_key = tag == MERGE_TAG || (implicit && text == "<<");
            Json key = implicit && text == "=" ? Json(text) : value_of(text, tag, implicit, true);
            if (scalar.anchor != nullptr) {
                name_anchor(view(scalar.anchor));
                keep_anchored(std::string(view(scalar.anchor)), {key, cost});
            }
            top.key = key_text(key);
            top.cost.add(cost);
            return;
        }
        Composed done{value_of(text, tag, implicit, false), cost};
        if (scalar.anchor != nullptr) {
            name_anchor(view(scalar.anchor));
            keep_anchored(std::string(view(scalar.anchor)), done);
        }
        if (!kept_here() && scalar.anchor == nullptr)
            done.value = nullptr;
        attach(std::move(done), root);
    }

    // Whether a plain value of this text always loads, whatever its type.
    static bool cannot_be_refused(std::string_view text) {
        switch (detail::resolve_plain(text)) {
        case PlainType::Int:
        case PlainType::Float:
        case PlainType::Merge:
        case PlainType::Value:
            return false;
        default:
            return true;
        }
    }

    // Whether a value starting at the current level is built (see compose_depth).
    [[nodiscard]] bool kept_here() const {
        return whole_ > 0 || stack_.size() < options_.compose_depth;
    }

    // Places a finished value in the collection being composed, or makes it the root.
    void attach(Composed done, std::optional<Json>& root) {
        if (stack_.empty()) {
            root = std::move(done.value);
            return;
        }
        Frame& top = stack_.back();
        top.cost.add(done.cost);
        top.height = std::max(top.height, done.height + 1);
        if (!top.keep) {
            if (top.merge_key)
                (void)merged_pairs(std::move(done.value));
            top.key.reset();
            top.merge_key = false;
            return;
        }
        if (!top.mapping) {
            top.items.push_back(std::move(done.value));
            return;
        }
        if (top.merge_key)
            merge(top, std::move(done.value));
        else
            top.own.emplace_back(std::move(*top.key), std::move(done.value));
        top.key.reset();
        top.merge_key = false;
    }

    // "<<: mapping" or "<<: [mappings]": the pairs come in as if written first, and of a
    // list the earlier mappings win.
    static void merge(Frame& frame, Json source) {
        for (auto& pair : merged_pairs(std::move(source)))
            frame.merged.push_back(std::move(pair));
    }

    // The pairs a merge key's value brings, in merge order; throws for any other shape.
    static Pairs merged_pairs(Json source) {
        Pairs pairs;
        const auto take = [&pairs](Json& mapping) {
            for (auto& [key, value] : mapping.get_ref<Json::object_t&>())
                pairs.emplace_back(key, std::move(value));
        };
        if (source.is_object()) {
            take(source);
            return pairs;
        }
        if (!source.is_array())
            throw YamlError("expected a mapping or list of mappings for merging");
        for (const auto& item : source)
            if (!item.is_object())
                throw YamlError("expected a mapping for merging");
        for (auto item = source.rbegin(); item != source.rend(); ++item)
            take(*item);
        return pairs;
    }

    Json value_of(std::string_view text, std::string_view tag, bool implicit, bool as_key) {
        if (implicit)
            return plain(text, as_key);
        if (tag.empty() || tag == "!")
            return Json(text);
        if (tag.substr(0, TAG_PREFIX.size()) != TAG_PREFIX)
            throw YamlError("could not determine a constructor for the tag '" + std::string(tag) +
                            "'");
        const std::string_view name = tag.substr(TAG_PREFIX.size());
        if (name == "str")
            return Json(text);
        if (name == "binary")
            return as_key || !options_.binary ? Json(text) : options_.binary(text);
        if (name == "null")
            return nullptr;
        if (name == "bool")
            return required(detail::construct_bool(text), "bool", text);
        if (name == "int")
            return required(detail::construct_int(text), "int", text);
        if (name == "float")
            return required(detail::construct_float(text), "float", text);
        if (name == "timestamp") {
            const auto kind = detail::timestamp_form(text, true);
            if (!kind)
                throw YamlError("invalid timestamp value '" + std::string(text) + "'");
            return as_key ? Json(text) : timestamp(text, *kind);
        }
        throw YamlError("could not determine a constructor for the tag '" + std::string(tag) + "'");
    }

    Json plain(std::string_view text, bool as_key) {
        switch (detail::resolve_plain(text)) {
        case PlainType::Null:
            return nullptr;
        case PlainType::Bool:
            return *detail::construct_bool(text);
        case PlainType::Int:
            return required(detail::construct_int(text), "int", text);
        case PlainType::Float:
            return required(detail::construct_float(text), "float", text);
        case PlainType::Timestamp:
            if (as_key)
                return Json(text);
            return timestamp(text, *detail::timestamp_form(text, false));
        case PlainType::Merge:
        case PlainType::Value:
            if (as_key)
                return Json(text);
            throw YamlError("could not determine a constructor for the plain scalar '" +
                            std::string(text) + "'");
        default:
            return Json(text);
        }
    }

    Json timestamp(std::string_view text, TimestampKind kind) {
        if (!options_.timestamp)
            return Json(text);
        return options_.timestamp(text, kind);
    }

    const LoadOptions& options_;
    std::vector<Frame> stack_;
    std::unordered_map<std::string, Anchored> anchors_;
    Cost spent_;
    std::size_t whole_ = 0; // open frames that are built whole
};

// Every document of the stream, in order; with `single`, a second document is refused as
// soon as it starts.
std::vector<Json> read_stream(std::string_view text, const LoadOptions& options, bool single) {
    EventReader reader(text);
    Composer composer(options);
    std::vector<Json> documents;
    while (true) {
        const yaml_event_t& event = reader.next();
        if (event.type == YAML_STREAM_END_EVENT)
            return documents;
        if (event.type == YAML_STREAM_START_EVENT)
            continue;
        if (event.type != YAML_DOCUMENT_START_EVENT)
            throw YamlError("expected the start of a document");
        if (single && !documents.empty())
            throw YamlError("expected a single document in the stream" + where(event.start_mark));
        documents.push_back(composer.document(reader));
    }
}

} // namespace

std::string_view kind_word(TimestampKind kind) noexcept {
    return kind == TimestampKind::date ? "date" : "datetime";
}

std::optional<TimestampKind> timestamp_kind(std::string_view plain_text) noexcept {
    if (detail::resolve_plain(plain_text) != PlainType::Timestamp)
        return std::nullopt;
    return detail::timestamp_form(plain_text, false);
}

Json load(std::string_view text, const LoadOptions& options) {
    auto documents = read_stream(text, options, true);
    return documents.empty() ? Json(nullptr) : std::move(documents.front());
}

std::vector<Json> load_all(std::string_view text, const LoadOptions& options) {
    return read_stream(text, options, false);
}

Json load_or_null(std::string_view text) noexcept {
    try {
        return load(text);
    } catch (...) {
        // Silent by contract: null is this reader's answer for text that does not load.
        return nullptr;
    }
}

std::optional<FrontMatterSplit> split_frontmatter(std::string_view document) {
    if (document.substr(0, 3) != "---")
        return std::nullopt;
    std::size_t pos = document.find('\n');
    if (pos == std::string_view::npos)
        return std::nullopt;
    ++pos;
    // The header runs from just after the opening "---" (whatever follows it on its line, as
    // "--- " in a hand-edited file) to the next line that is exactly the delimiter.
    while (pos <= document.size()) {
        const std::size_t end = document.find('\n', pos);
        const std::size_t line_end = end == std::string_view::npos ? document.size() : end;
        const std::string_view line = document.substr(pos, line_end - pos);
        if (line == "---" || line == "---\r") {
            return FrontMatterSplit{document.substr(3, pos - 3), end == std::string_view::npos
                                                                     ? std::string_view()
                                                                     : document.substr(end + 1)};
        }
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    return std::nullopt;
}

} // namespace korvid::yaml
