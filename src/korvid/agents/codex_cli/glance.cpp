// Reading a Codex rollout ahead of its walk, and the lazy look at each line.

#include "korvid/agents/codex_cli/glance.hpp"

#include "korvid/support/fd.hpp"
#include "korvid/support/jsonl.hpp"
#include "korvid/support/text/text.hpp"

#include <simdjson.h>

#include <cstring>
#include <optional>

namespace korvid::codex_cli::detail {
namespace {

namespace od = simdjson::ondemand;

// Bytes read into one batch (more when one line is longer); batches in flight at once.
constexpr std::size_t BATCH_BYTES = std::size_t{512} * 1024;
constexpr std::size_t BATCHES = 3;

// The members of one line that decide whether the walk acts on it, as a whole parse reads
// them: keys and texts unescaped, a repeated key taking its last value. A text member that
// is missing or holds something else than a text is absent.
struct Glance {
    std::optional<std::string_view> type;
    bool payload_object = false;
    std::optional<std::string_view> kind; // the payload's type
    std::optional<std::string_view> call_id;
    bool item_object = false;
    std::optional<std::string_view> item_type;
    std::optional<std::string_view> item_id;
};

// Reads a text member's value into `out`; false on a read error.
bool glance_text(od::value value, std::optional<std::string_view>& out) {
    od::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS)
        return false;
    out.reset();
    if (type != od::json_type::string)
        return true;
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS)
        return false;
    out = text;
    return true;
}

// Whether `text` is the literal (a fixed-size comparison the compiler inlines).
template <std::size_t N> bool is(std::string_view text, const char (&literal)[N]) noexcept {
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

// A member's key as text: as written when it holds no escape, else unescaped.
bool key_of(od::field& field, std::string_view& key) {
    const char* raw = field.key().raw();
    std::size_t n = 0;
    while (raw[n] != '"' && raw[n] != '\\')
        ++n;
    if (raw[n] == '"') {
        key = std::string_view(raw, n);
        return true;
    }
    return field.unescaped_key().get(key) == simdjson::SUCCESS;
}

// Reads an object member into `is_object`, calling `on_field(key, value)` for each of its
// members; false on a read error.
template <typename OnField>
bool glance_object(od::value value, bool& is_object, OnField&& on_field) {
    od::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS)
        return false;
    is_object = type == od::json_type::object;
    if (!is_object)
        return true;
    od::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS)
        return false;
    for (auto member : object) {
        od::field field;
        std::string_view key;
        if (std::move(member).get(field) != simdjson::SUCCESS || !key_of(field, key) ||
            !on_field(key, field.value()))
            return false;
    }
    return true;
}

// False when the line cannot be read lazily (it is then parsed whole, which judges it).
bool glance(od::parser& parser, std::string_view line, Glance& g) {
    od::document doc;
    od::value root;
    bool is_object = false;
    if (parser.iterate(line.data(), line.size(), line.size() + simdjson::SIMDJSON_PADDING)
                .get(doc) != simdjson::SUCCESS ||
        doc.get_value().get(root) != simdjson::SUCCESS)
        return false;
    const auto on_item = [&g](std::string_view key, od::value value) {
        if (is(key, "type"))
            return glance_text(value, g.item_type);
        if (is(key, "id"))
            return glance_text(value, g.item_id);
        return true;
    };
    const auto on_payload = [&](std::string_view key, od::value value) {
        if (is(key, "type"))
            return glance_text(value, g.kind);
        if (is(key, "call_id"))
            return glance_text(value, g.call_id);
        if (is(key, "item")) {
            g.item_type.reset();
            g.item_id.reset();
            return glance_object(value, g.item_object, on_item);
        }
        return true;
    };
    const auto on_record = [&](std::string_view key, od::value value) {
        if (is(key, "type"))
            return glance_text(value, g.type);
        if (is(key, "payload")) {
            g.kind.reset();
            g.call_id.reset();
            g.item_object = false;
            g.item_type.reset();
            g.item_id.reset();
            return glance_object(value, g.payload_object, on_payload);
        }
        return true;
    };
    return glance_object(root, is_object, on_record) && is_object;
}

// What the line needs of the walk; false for a line the walk never acts on. `id` is set for
// the needs that name one.
bool classify(od::parser& parser, std::string_view line, Need& need,
              std::optional<std::string_view>& id) {
    Glance g;
    need = Need::Always;
    if (!glance(parser, line, g))
        return true; // only a whole parse can tell
    if (!g.type)
        return false; // no record type: nothing to dispatch
    if (is(*g.type, "turn_context") || is(*g.type, "world_state"))
        return g.payload_object;
    if (!g.payload_object || !g.kind)
        return false;
    if (is(*g.type, "event_msg")) {
        if (is(*g.kind, "token_count") || is(*g.kind, "patch_apply_end"))
            return true;
        if (!is(*g.kind, "item_completed") || !g.item_object || !g.item_id || g.item_id->empty() ||
            !g.item_type)
            return false;
        if (is(*g.item_type, "FileChange"))
            return true;
        // Other items (messages, reasoning) add nothing.
        need = Need::UnseenCall;
        id = g.item_id;
        return is(*g.item_type, "CommandExecution");
    }
    if (!is(*g.type, "response_item"))
        return false;
    if (is(*g.kind, "custom_tool_call") || is(*g.kind, "function_call") ||
        is(*g.kind, "local_shell_call"))
        return true;
    if (is(*g.kind, "custom_tool_call_output")) {
        need = Need::PendingPatch;
        id = g.call_id;
        return g.call_id.has_value();
    }
    need = Need::WaitingRun;
    return is(*g.kind, "function_call_output") || is(*g.kind, "local_shell_call_output");
}

// Waits awake a little for `flag`, set by the other thread: a batch is usually a fraction of a
// millisecond away, and being woken from sleep costs more than that on a busy machine.
void await(const std::atomic<bool>& flag) noexcept {
    for (int spins = 0; spins < 4096 && !flag.load(std::memory_order_acquire); ++spins) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
}

} // namespace

struct Lookahead::Reader {
    fd::UniqueFd fd;
    std::string carry; // bytes after the last line break handed out
    bool eof = false;
    od::parser parser;

    // Fills `batch` with the next whole lines; false when the file has no more. Throws
    // std::system_error on a read error.
    bool fill(Batch& batch) {
        batch.size = 0;
        batch.lines.clear();
        batch.ids.clear();
        if (eof && carry.empty())
            return false;
        while (batch.capacity < carry.size() + 1)
            grow(batch);
        std::memcpy(batch.bytes.get(), carry.data(), carry.size());
        batch.size = carry.size();
        std::size_t scanned = 0;
        std::size_t end = 0; // one past the batch's last line break, or all at the end
        for (;;) {
            if (const void* nl =
                    ::memrchr(batch.bytes.get() + scanned, '\n', batch.size - scanned)) {
                end =
                    static_cast<std::size_t>(static_cast<const char*>(nl) - batch.bytes.get()) + 1;
                break;
            }
            scanned = batch.size;
            if (eof || !read_more(batch)) {
                end = batch.size;
                break;
            }
        }
        carry.assign(batch.bytes.get() + end, batch.size - end);
        if (end == 0)
            return false;
        split(batch, end);
        return true;
    }

  private:
    static void grow(Batch& batch) {
        const std::size_t grown = batch.capacity * 2;
        auto bigger = std::make_unique<char[]>(grown + simdjson::SIMDJSON_PADDING);
        std::memcpy(bigger.get(), batch.bytes.get(), batch.size);
        batch.bytes = std::move(bigger);
        batch.capacity = grown;
    }

    // Reads more of the file behind what the batch holds; false at the end of the file.
    bool read_more(Batch& batch) {
        if (batch.size == batch.capacity)
            grow(batch); // one line fills the whole batch
        const std::size_t got =
            jsonl::read_some(fd, batch.bytes.get() + batch.size, batch.capacity - batch.size);
        if (got == 0) {
            eof = true;
            return false;
        }
        batch.size += got;
        return true;
    }

    // Splits the first `end` bytes into lines ("\n" or "\r\n", the last one perhaps without)
    // and keeps the ones the walk may act on.
    void split(Batch& batch, std::size_t end) {
        const char* base = batch.bytes.get();
        std::size_t pos = 0;
        while (pos < end) {
            const void* nl = std::memchr(base + pos, '\n', end - pos);
            const std::size_t stop =
                nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : end;
            std::size_t len = stop - pos;
            if (len > 0 && base[pos + len - 1] == '\r')
                --len;
            keep(batch, std::string_view(base + pos, len));
            pos = stop + 1;
        }
    }

    void keep(Batch& batch, std::string_view line) {
        // Trimmed as a whole parse trims it; only an object can be a record.
        const std::string_view text = text::strip(line);
        if (text.empty() || text.front() != '{')
            return;
        LineNeed kept;
        std::optional<std::string_view> id;
        if (!classify(parser, text, kept.need, id))
            return;
        kept.begin = static_cast<std::size_t>(text.data() - batch.bytes.get());
        kept.size = text.size();
        if (id) {
            kept.id_begin = batch.ids.size();
            kept.id_size = id->size();
            batch.ids.append(*id);
        }
        batch.lines.push_back(kept);
    }
};

Lookahead::Lookahead(const std::filesystem::path& path) : reader_(std::make_unique<Reader>()) {
    reader_->fd = jsonl::open_for_reading(path);
    for (std::size_t i = 0; i < BATCHES; ++i) {
        auto batch = std::make_unique<Batch>();
        batch->capacity = BATCH_BYTES;
        batch->bytes = std::make_unique<char[]>(BATCH_BYTES + simdjson::SIMDJSON_PADDING);
        free_.push_back(batch.get());
        pool_.push_back(std::move(batch));
    }
    // Chosen once here, not by two threads at once.
    (void)simdjson::get_active_implementation();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had: next() reads each batch itself.
    }
}

Lookahead::~Lookahead() {
    stop();
}

void Lookahead::stop() noexcept {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        room_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Lookahead::run() noexcept {
    for (;;) {
        Batch* batch = nullptr;
        {
            std::unique_lock lock(mutex_);
            if (free_.empty() && !stopping_) {
                lock.unlock();
                await(room_);
                lock.lock();
            }
            changed_.wait(lock, [this] { return stopping_ || !free_.empty(); });
            if (stopping_)
                return;
            batch = free_.back();
            free_.pop_back();
            room_.store(!free_.empty(), std::memory_order_release);
        }
        bool more = false;
        std::exception_ptr error;
        try {
            more = reader_->fill(*batch);
        } catch (...) {
            error = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            if (more) {
                full_.push_back(batch);
            } else {
                free_.push_back(batch);
                done_ = true;
                error_ = error;
            }
            ready_.store(true, std::memory_order_release);
        }
        changed_.notify_all();
        if (!more)
            return;
    }
}

const Batch* Lookahead::next() {
    std::unique_lock lock(mutex_);
    if (walking_) {
        free_.push_back(walking_);
        walking_ = nullptr;
        room_.store(true, std::memory_order_release);
        changed_.notify_all();
    }
    if (!thread_.joinable()) {
        if (done_)
            return nullptr;
        Batch* batch = free_.back();
        lock.unlock();
        if (!reader_->fill(*batch)) {
            done_ = true;
            return nullptr;
        }
        free_.pop_back();
        walking_ = batch;
        return batch;
    }
    if (full_.empty() && !done_) {
        lock.unlock();
        await(ready_);
        lock.lock();
        changed_.wait(lock, [this] { return !full_.empty() || done_; });
    }
    if (full_.empty()) {
        if (error_)
            std::rethrow_exception(error_);
        return nullptr;
    }
    walking_ = full_.front();
    full_.erase(full_.begin());
    ready_.store(!full_.empty() || done_, std::memory_order_release);
    return walking_;
}

} // namespace korvid::codex_cli::detail
