/*
 * Pins down how read_hook_payload turns raw bytes, from a stream or a file descriptor, into a JSON
 * object. A complete object comes back with its members in order; the malformed, oversized,
 * unfinished or unreadable inputs tried here come back as an empty object instead of an error.
 * Parsing rules are checked through from_stream, while end of input and the time limit are checked
 * on real pipes.
 */
#include "korvid/platform/hook_payload.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace korvid::hook_payload {
namespace {

json::Json from_stream(const std::string& bytes) {
    std::istringstream in(bytes);
    return read_hook_payload(in);
}

TEST(HookPayload, OnlyAJsonObjectIsAPayload) {
    const auto empty = json::Json::object();
    const std::vector<std::pair<std::string, json::Json>> table = {
        {R"({"session_id": "s1", "tool_name": "Bash"})",
         {{"session_id", "s1"}, {"tool_name", "Bash"}}},
        {"\n  {\"a\": [1, 2]}  \n", {{"a", {1, 2}}}},
        {"{}", empty},
        {"", empty},
        {"   \n", empty},
        {"[1, 2]", empty},
        {"\"text\"", empty},
        {"42", empty},
        {"null", empty},
        {"not json", empty},
        {"{\"a\": 1", empty},
        {"{\"a\": 1} trailing", empty},
        {"{\"a\": \"\xff\xfe\"}", empty},
    };
    for (const auto& [bytes, expected] : table)
        EXPECT_EQ(from_stream(bytes), expected) << bytes;
}

TEST(HookPayload, KeepsTheMembersInTheirOrder) {
    // Sorted keys would come back as a, m, z, so this order shows that the parsed object keeps the
    // sender's.
    const auto payload = from_stream(R"({"z": 1, "a": 2, "m": 3})");
    std::vector<std::string> keys;
    for (const auto& [key, value] : payload.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(HookPayload, AnythingOverTheBoundIsIgnored) {
    std::string big = R"({"pad": ")";
    // The padding alone fills the bound, and the 9 bytes before it and 2 after it put the input 11
    // bytes over.
    big.append(MAX_HOOK_PAYLOAD_BYTES, 'x');
    big.append("\"}");
    EXPECT_EQ(from_stream(big), json::Json::object());

    std::string fits = R"({"pad": ")";
    // A value of 1 MiB must survive whole, so the bound has to leave room for it plus its wrapper.
    fits.append(1024 * 1024, 'x');
    fits.append("\"}");
    EXPECT_EQ(from_stream(fits)["pad"].get<std::string>().size(), 1024u * 1024u);
}

TEST(HookPayload, ReadsAPipeUntilItCloses) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Larger than a pipe's buffer, written in chunks: the reader must gather them all.
    std::string payload = R"({"tool_input": {"command": ")" + std::string(200000, 'c') + "\"}}";
    // The writer needs its own thread: a write to a full pipe blocks until somebody reads, so
    // writing first and reading afterwards on one thread would hang.
    std::thread writer([&] {
        for (std::size_t at = 0; at < payload.size(); at += 4096) {
            const auto chunk = payload.substr(at, 4096);
            (void)!::write(fds[1], chunk.data(), chunk.size());
        }
        ::close(fds[1]);
    });
    const auto result = read_hook_payload(fds[0]);
    // Join before closing the read end, because a write to a pipe without a reader raises SIGPIPE.
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(result["tool_input"]["command"].get<std::string>().size(), 200000u);
}

// An agent that never closes the pipe must not hold the hook.
TEST(HookPayload, GivesUpOnAPipeLeftOpen) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string partial = R"({"session_id": "s1"})";
    ASSERT_EQ(::write(fds[1], partial.data(), partial.size()),
              static_cast<ssize_t>(partial.size()));
    // The bytes already form a complete object, yet the result is empty: without end of input the
    // payload does not count as finished.
    const auto result = read_hook_payload(fds[0], std::chrono::milliseconds(100));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(result, json::Json::object());
}

TEST(HookPayload, EmptyInputAndBadDescriptorsGiveTheEmptyMapping) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    EXPECT_EQ(read_hook_payload(null_fd), json::Json::object());
    ::close(null_fd);
    EXPECT_EQ(read_hook_payload(-1), json::Json::object());
}

} // namespace
} // namespace korvid::hook_payload
