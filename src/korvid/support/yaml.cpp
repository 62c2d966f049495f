// Reading YAML: yaml-cpp parses, then the node tree is typed the way a YAML 1.1 safe
// loader types it.

#include "korvid/support/yaml.hpp"

#include "korvid/support/errors.hpp"
#include "korvid/support/text.hpp"
#include "korvid/support/yaml_scalar.hpp"

#include <yaml-cpp/yaml.h>

#include <utility>
#include <vector>

namespace korvid::yaml {
namespace {

using detail::PlainType;

// load() has yaml-cpp parse the whole stream, accepts at most one document, and walks its node
// tree with a fresh Converter. There value() dispatches on the node kind and recurses through
// sequence() and mapping(), while scalar() types text by its tag, or by the plain-scalar rules in
// detail when it was written unquoted and untagged. The Converter keeps one node count across the
// whole walk; depth is handed down as an argument. Parse and typing failures come out as
// YamlError. split_frontmatter() stands apart: it cuts text at line boundaries and parses no YAML.
constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

// Aliases can make a cycle or expand exponentially; both are refused.
constexpr int MAX_DEPTH = 1000;
constexpr std::size_t MAX_NODES = 5'000'000;

using Pairs = std::vector<std::pair<std::string, Json>>;

// Scalar text as valid UTF-8. yaml-cpp decodes the escapes \N and \_ to the lone bytes
// 0x85 and 0xA0; those become U+0085 and U+00A0 as meant, any other invalid byte U+FFFD.
std::string valid_text(const std::string& raw) {
    if (text::is_valid_utf8(raw))
        return raw;
    std::string out;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const std::size_t start = pos;
        const char32_t cp = text::next_code_point(raw, pos);
        const auto byte = static_cast<unsigned char>(raw[start]);
        // A real U+FFFD takes three bytes, so pos == start + 1 marks a single rejected byte. The
        // byte value is then used as the code point: a lone 0x85 is written as the two bytes C2
        // 85.
        if (cp == 0xFFFD && pos == start + 1 && (byte == 0x85 || byte == 0xA0))
            text::append_utf8(out, byte);
        else if (cp == 0xFFFD)
            text::append_utf8(out, cp);
        else
            out.append(raw, start, pos - start);
    }
    return out;
}

class Converter {
  public:
    // The root has depth 0, so depth 1000 still passes and 1001 throws. A collection that contains
    // an alias to itself ends here instead of recursing without end.
    Json value(const YAML::Node& node, int depth) {
        if (depth > MAX_DEPTH)
            throw YamlError("document nested too deeply (or a recursive alias)");
        // Counts visits, not distinct nodes: an alias used ten times costs ten times its subtree.
        // That bounds documents that are shallow and short but expand hugely. Keys are not
        // counted.
        if (++nodes_ > MAX_NODES)
            throw YamlError("document expands to too many nodes");
        switch (node.Type()) {
        case YAML::NodeType::Map:
            return mapping(node, depth);
        case YAML::NodeType::Sequence:
            return sequence(node, depth);
        case YAML::NodeType::Scalar:
            return scalar(node, false);
        default: // Null, Undefined
            return nullptr;
        }
    }

  private:
    // An absent tag, "?" and "!" leave the node kind to decide. Any other tag must be the full
    // standard one for that kind, so a mapping tagged !!set is refused rather than read as a plain
    // mapping.
    static void check_collection_tag(const YAML::Node& node, std::string_view expected) {
        const std::string& tag = node.Tag();
        if (tag.empty() || tag == "?" || tag == "!")
            return;
        if (tag != std::string(TAG_PREFIX) + std::string(expected))
            throw YamlError("could not determine a constructor for the tag '" + tag + "'");
    }

    Json sequence(const YAML::Node& node, int depth) {
        check_collection_tag(node, "seq");
        Json out = Json::array();
        for (const auto& item : node)
            out.push_back(value(item, depth + 1));
        return out;
    }

    Json mapping(const YAML::Node& node, int depth) {
        check_collection_tag(node, "map");
        Pairs pairs;
        collect_pairs(node, pairs, depth);
        Json out = Json::object();
        // A repeated key keeps its first place and takes the last value.
        for (auto& [key, item] : pairs)
            out[key] = std::move(item);
        return out;
    }

    // yaml-cpp gives plain scalars the tag "?" and quoted ones "!", so only an unquoted << merges;
    // a quoted "<<" is an ordinary key.
    static bool is_merge_key(const YAML::Node& key) {
        return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<";
    }

    // The pairs of a mapping with merge keys ("<<") resolved: merged pairs come first so
    // that the mapping's own keys win.
    void collect_pairs(const YAML::Node& node, Pairs& out, int depth) {
        // Merge sources recurse here directly without passing through value(), so a mapping that
        // merges itself needs this check of its own.
        if (depth > MAX_DEPTH)
            throw YamlError("document nested too deeply (or a recursive alias)");
        Pairs merged;
        Pairs own;
        for (const auto& entry : node) {
            if (!is_merge_key(entry.first)) {
                own.emplace_back(key_text(entry.first, depth), value(entry.second, depth + 1));
                continue;
            }
            const YAML::Node& source = entry.second;
            if (source.IsMap()) {
                collect_pairs(source, merged, depth + 1);
            } else if (source.IsSequence()) {
                std::vector<Pairs> parts;
                for (const auto& sub : source) {
                    if (!sub.IsMap())
                        throw YamlError("expected a mapping for merging");
                    collect_pairs(sub, parts.emplace_back(), depth + 1);
                }
                // mapping() lets the last value of a key win, so the sources are appended in
                // reverse to give the earliest one precedence. With <<: [A, B], A holding x: 1 and
                // B holding x: 2, the pairs run x=2, x=1 and the result is 1.
                for (auto part = parts.rbegin(); part != parts.rend(); ++part)
                    merged.insert(merged.end(), part->begin(), part->end());
            } else {
                throw YamlError("expected a mapping or list of mappings for merging");
            }
        }
        // This order also decides where keys land in the result: {b: 1, <<: {a: 2}} yields a
        // before b.
        out.insert(out.end(), std::make_move_iterator(merged.begin()),
                   std::make_move_iterator(merged.end()));
        out.insert(out.end(), std::make_move_iterator(own.begin()),
                   std::make_move_iterator(own.end()));
    }

    // Keys are text in JSON: a scalar that types as something else is written as JSON
    // writes it (1, true, null, 1.5); collections cannot be keys.
    std::string key_text(const YAML::Node& key, int depth) {
        if (key.IsMap() || key.IsSequence())
            throw YamlError("found unhashable key");
        if (depth > MAX_DEPTH)
            throw YamlError("document nested too deeply");
        // Typing comes before writing, so different spellings can meet in one key: yes and true
        // both become "true", and the later entry's value stays. A null key becomes the text
        // "null".
        const Json typed = key.IsScalar() ? scalar(key, true) : Json(nullptr);
        if (typed.is_string())
            return typed.get<std::string>();
        return json::dump_compact(typed);
    }

    static Json plain(const std::string& text, bool as_key) {
        switch (detail::resolve_plain(text)) {
        case PlainType::Null:
            return nullptr;
        case PlainType::Bool:
            // The optional is dereferenced without a test, which relies on resolve_plain()
            // answering Bool only for words that construct_bool() accepts. Int and Float go
            // through required() instead.
            return *detail::construct_bool(text);
        case PlainType::Int:
            return required(detail::construct_int(text), "int", text);
        case PlainType::Float:
            return required(detail::construct_float(text), "float", text);
        case PlainType::Merge:
        case PlainType::Value:
            // A plain "=" is kept as text when it is a key and refused when it is a value. An
            // unquoted << used as a key has already been taken by is_merge_key().
            if (as_key && text == "=")
                return text;
            throw YamlError("could not determine a constructor for the plain scalar '" + text +
                            "'");
        default: // Str, Timestamp (timestamps stay text)
            return text;
        }
    }

    // Turns a failed construction into an error naming the type and the text. An explicit tag can
    // bring any text here, as in !!int abc, whatever its plain form would have resolved to.
    static Json required(std::optional<Json> value, std::string_view type,
                         const std::string& text) {
        if (!value)
            throw YamlError("invalid " + std::string(type) + " value '" + text + "'");
        return std::move(*value);
    }

    // The tag decides first: "?" means plain and goes through the typing rules, while "!" or no
    // tag means the text is a string as it stands, so a quoted "1" stays text. A standard tag
    // forces its type even on quoted text.
    static Json scalar(const YAML::Node& node, bool as_key) {
        const std::string& tag = node.Tag();
        const std::string text = valid_text(node.Scalar());
        if (tag == "?")
            return plain(text, as_key);
        if (tag == "!" || tag.empty())
            return text;
        if (tag.rfind(TAG_PREFIX, 0) != 0)
            throw YamlError("could not determine a constructor for the tag '" + tag + "'");
        const std::string_view name = std::string_view(tag).substr(TAG_PREFIX.size());
        // Binary content stays in its encoded text form; no base64 decoding takes place.
        if (name == "str" || name == "timestamp" || name == "binary")
            return text;
        if (name == "null")
            return nullptr;
        if (name == "bool")
            return required(detail::construct_bool(text), "bool", text);
        if (name == "int")
            return required(detail::construct_int(text), "int", text);
        if (name == "float")
            return required(detail::construct_float(text), "float", text);
        throw YamlError("could not determine a constructor for the tag '" + tag + "'");
    }

    std::size_t nodes_ = 0;
};

} // namespace

Json load(std::string_view text) {
    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(std::string(text));
    } catch (const YAML::Exception& e) {
        throw YamlError(e.what());
    }
    if (documents.empty())
        return nullptr;
    if (documents.size() > 1)
        throw YamlError("expected a single document in the stream");
    // Walking the nodes can raise yaml-cpp exceptions too, so they are translated here as well; a
    // YamlError from the Converter passes through unchanged.
    try {
        return Converter().value(documents.front(), 0);
    } catch (const YAML::Exception& e) {
        throw YamlError(e.what());
    }
}

// An empty document also loads as null, so a caller cannot tell it from a failure by the result.
Json load_or_null(std::string_view text) noexcept {
    try {
        return load(text);
    } catch (...) {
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
            // Both parts are views into the caller's buffer, which must outlive them. For "---\na:
            // 1\n---\nbody" the closing line starts at pos 9, so the header is the 6 characters
            // from offset 3, "\na: 1\n", and the rest is "body". The rest is empty when the
            // closing line ends the document.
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
