#pragma once
// The bare ways of doing a benchmarked job, for the baseline rows: system calls, libyaml and
// PCRE2 called directly, with none of korvid's own logic around them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>
#include <yaml.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace korvid_bench::bare {

// The whole file through open, fstat, read and close; empty when it cannot be read.
inline std::string read_whole(const char* path) {
    std::string out;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    ::close(fd);
    return out;
}

// libyaml's events over the text, nothing built from them: the least any reading of the
// document costs. Returns the number of events.
inline std::size_t yaml_events(std::string_view text) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    std::size_t events = 0;
    for (bool done = false; !done; ++events) {
        yaml_event_t event;
        if (yaml_parser_parse(&parser, &event) == 0)
            break;
        done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return events;
}

// libyaml's own document tree of the text's first document (yaml_parser_load). The caller
// deletes it with yaml_document_delete; false when the text does not load.
inline bool yaml_load(std::string_view text, yaml_document_t& document) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    const bool loaded = yaml_parser_load(&parser, &document) != 0;
    yaml_parser_delete(&parser);
    return loaded;
}

// The number of nodes of the text's first document as libyaml builds it; 0 on failure.
inline std::size_t yaml_nodes(std::string_view text) {
    yaml_document_t document;
    if (!yaml_load(text, document))
        return 0;
    const auto nodes = static_cast<std::size_t>(document.nodes.top - document.nodes.start);
    yaml_document_delete(&document);
    return nodes;
}

// One PCRE2 pattern compiled with the JIT and the UTF options korvid's wrapper uses, and one
// match block reused for every search.
class Pcre2 {
  public:
    explicit Pcre2(std::string_view pattern) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                              nullptr);
        if (code_ != nullptr) {
            pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
            data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
        }
    }
    ~Pcre2() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    Pcre2(const Pcre2&) = delete;
    Pcre2& operator=(const Pcre2&) = delete;

    [[nodiscard]] bool compiled() const { return code_ != nullptr && data_ != nullptr; }

    // Whether the pattern matches anywhere from `from` on; the match's span in `span`.
    bool search(std::string_view subject, std::size_t from = 0, std::size_t* end = nullptr) {
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                   subject.size(), from, 0, data_, nullptr);
        if (rc <= 0)
            return false;
        if (end != nullptr)
            *end = pcre2_get_ovector_pointer(data_)[1];
        return true;
    }

    // Every non-overlapping match of the subject (a pattern that can match empty is not
    // handled: the baselines use none).
    std::size_t count_all(std::string_view subject) {
        std::size_t count = 0;
        std::size_t end = 0;
        for (std::size_t from = 0; from <= subject.size() && search(subject, from, &end);
             from = end) {
            ++count;
            if (end == from)
                break;
        }
        return count;
    }

  private:
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

} // namespace korvid_bench::bare
