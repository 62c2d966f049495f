#pragma once
// The first half of the walk over a Codex rollout, on a thread of its own: reading the file
// and a lazy look at each line (simdjson on-demand), which tells what the line needs of the
// walk without knowing what the walk holds. The walk itself (codex_cli/walk) takes the lines
// in batches and parses whole only those it acts on. Memory stays bounded by the batches in
// flight and the longest line, not by the file.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvid::codex_cli::detail {

// What a line needs of the walk, as far as the line alone tells.
enum class Need : std::uint8_t {
    Always,       // the walk acts on it, or only a whole parse can tell
    UnseenCall,   // a shell item: acts unless the call named `id` was recorded
    PendingPatch, // a custom tool's output: acts when the call named `id` waits for an outcome
    WaitingRun,   // a function or shell output: acts when a milestone waits for a result
};

// One line the walk may act on: its text (trimmed) and the id its need names, both as places
// in the batch.
struct LineNeed {
    std::size_t begin = 0;
    std::size_t size = 0;
    Need need = Need::Always;
    std::size_t id_begin = 0;
    std::size_t id_size = 0;
};

// Whole lines of the file and the ones among them the walk may act on (lines it never acts
// on are left out). Every line is followed by simdjson::SIMDJSON_PADDING readable bytes.
struct Batch {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0; // usable bytes; the allocation adds the padding
    std::size_t size = 0;
    std::vector<LineNeed> lines;
    std::string ids;

    [[nodiscard]] std::string_view text(const LineNeed& line) const {
        return {bytes.get() + line.begin, line.size};
    }
    [[nodiscard]] std::string_view id(const LineNeed& line) const {
        return std::string_view(ids).substr(line.id_begin, line.id_size);
    }
};

// Reads a rollout ahead of the walk. Lines are split as jsonl::LineReader splits them.
class Lookahead {
  public:
    // Throws std::system_error when the file cannot be opened.
    explicit Lookahead(const std::filesystem::path& path);
    ~Lookahead();
    Lookahead(const Lookahead&) = delete;
    Lookahead& operator=(const Lookahead&) = delete;

    // The next batch, valid until the next call; nullptr at the end of the file. Throws what
    // reading threw (std::system_error on a read error).
    const Batch* next();

  private:
    struct Reader;

    void run() noexcept;
    void stop() noexcept;

    std::unique_ptr<Reader> reader_;
    std::vector<std::unique_ptr<Batch>> pool_;
    std::vector<Batch*> free_;
    std::vector<Batch*> full_; // oldest first
    Batch* walking_ = nullptr;
    bool done_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::atomic<bool> ready_{false}; // a batch is waiting, or the end was reached
    std::atomic<bool> room_{true};   // a batch is free
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_; // not joinable when no thread could be started: batches are read inline
};

} // namespace korvid::codex_cli::detail
