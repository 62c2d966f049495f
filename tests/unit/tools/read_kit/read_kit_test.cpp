/*
 * Checks read_file: its caps on characters and lines, its decoding, the order of its refusals, and
 * its warning for hidden files. A cut text is still a success, with the note in the error field,
 * so expect_text() compares both data and note. Line ends are normalised and the encoding is
 * settled before the caps are seen in the result, which the large files make visible. LogCapture
 * replaces the global log sink, so it is kept to the scope whose messages matter.
 */
#include "korvid/tools/read_kit/read_kit.hpp"

#include "../tools_fixture.hpp"
#include "korvid/support/errors.hpp"
#include "korvid/support/log.hpp"

#include <vector>

namespace korvid::toolstest {
namespace {

using read_kit::read_file;
using read_kit::ToolResult;

// Records every log line written while it lives.
class LogCapture {
  public:
    // The threshold drops to Debug so that an unexpected message at a low level is caught too. The
    // sink holds this, so the object must stay where it was built.
    LogCapture() {
        log::set_threshold(log::Level::Debug);
        log::set_sink([this](log::Level level, std::string_view, std::string_view message) {
            lines.emplace_back(level, std::string(message));
        });
    }
    // Removes the sink before lines is destroyed. The threshold goes back to Warning, not to
    // whatever was set earlier.
    ~LogCapture() {
        log::set_sink(nullptr);
        log::set_threshold(log::Level::Warning);
    }
    std::vector<std::pair<log::Level, std::string>> lines;
};

class ReadFile : public ToolsTree {
  protected:
    // Leaving out the note means that there must be none. A failed ASSERT here leaves only this
    // helper, and the test goes on.
    void expect_text(const ToolResult& r, std::string_view data,
                     std::optional<std::string> note = std::nullopt) {
        ASSERT_TRUE(r.success) << r.error.value_or("");
        EXPECT_EQ(r.data.get<std::string>(), data);
        EXPECT_EQ(r.error, note);
    }
    void expect_failure(const ToolResult& r, std::string_view error) {
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error.value_or("<none>"), error);
    }
};

TEST_F(ReadFile, CharacterLimitCountsCodePoints) {
    std::string exact;
    // Each character takes two bytes, so exact.txt is twice MAX_CHARS bytes long and still fits
    // the cap.
    for (std::size_t i = 0; i < read_kit::MAX_CHARS; ++i)
        exact += "\u00e9";
    write("exact.txt", exact);
    write("over.txt", exact + "x");
    expect_text(read_file("exact.txt", root()), exact);
    expect_text(read_file("over.txt", root()), exact, "Truncated at 100000 characters");
}

TEST_F(ReadFile, CharacterCutOfAFileFarLargerThanTheLimit) {
    // Several megabytes, valid UTF-8 throughout: the first MAX_CHARS characters come back.
    std::string big;
    while (big.size() < 5 * 1024 * 1024)
        big += "\u4e2d\u6587 line\r\n";
    write("big.txt", big);
    ToolResult r = read_file("big.txt", root(), 1'000'000);
    ASSERT_TRUE(r.success);
    std::string text = r.data.get<std::string>();
    EXPECT_EQ(r.error, "Truncated at 100000 characters");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.rfind("\u4e2d\u6587 line\n\u4e2d\u6587 line\n", 0), 0u);
    std::size_t chars = 0;
    for (unsigned char c : text)
        chars += (c & 0xC0) != 0x80;
    EXPECT_EQ(chars, read_kit::MAX_CHARS);
}

TEST_F(ReadFile, InvalidUtf8FarIntoALargeFileFallsBackForTheWholeText) {
    std::string big(3 * 1024 * 1024, 'a');
    big.replace(0, 2, "\xC3\xA9"); // valid UTF-8 for é at the start
    big.back() = '\xFF';           // invalid at the very end
    write("late.txt", big);
    ToolResult r = read_file("late.txt", root());
    ASSERT_TRUE(r.success);
    // The returned part is valid UTF-8 by itself, yet the last byte of the file decides: C3 A9
    // comes back as two Latin-1 characters.
    EXPECT_EQ(r.data.get<std::string>().rfind("\u00c3\u00a9aaa", 0), 0u);
}

TEST_F(ReadFile, LineLimitAndTheNotes) {
    write("ten.txt", numbered_lines(10));
    write("eleven.txt", numbered_lines(11));
    write("empty.txt", "");
    expect_text(read_file("ten.txt", root(), 10), numbered_lines(10));
    expect_text(read_file("eleven.txt", root(), 10), numbered_lines(10), "Truncated at 10 lines");
    // The note depends on having more lines than the cap. Ten exceed 0, while an empty file with
    // cap 0 has nothing to cut.
    expect_text(read_file("ten.txt", root(), 0), "", "Truncated at 0 lines");
    expect_text(read_file("empty.txt", root(), 0), "");
    // A negative cap keeps nothing, and the note names the cap as given.
    expect_text(read_file("ten.txt", root(), -3), "", "Truncated at -3 lines");
    // Zero lines are still more than -1, so even the empty file gets the note.
    expect_text(read_file("empty.txt", root(), -1), "", "Truncated at -1 lines");

    std::string wide(read_kit::MAX_CHARS + 10, 'x');
    write("both.txt", "a\nb\n" + wide);
    // The line cap leaves "a" and its newline, far below the character cap, so only the line note
    // appears.
    expect_text(read_file("both.txt", root(), 1), "a\n", "Truncated at 1 lines");
}

TEST_F(ReadFile, LineEndsThatCount) {
    // This is six lines, ended by FF, CR, CR LF, U+2028 and 1C, with "f" last. The literal is
    // split because f is a hex digit and would join the escape.
    write("ends.txt", "a\fb\rc\r\nd\u2028e\x1c"
                      "f");
    expect_text(read_file("ends.txt", root(), 3), "a\fb\nc\n", "Truncated at 3 lines");
    expect_text(read_file("ends.txt", root(), 5), "a\fb\nc\nd\u2028e\x1c", "Truncated at 5 lines");
    expect_text(read_file("ends.txt", root(), 6), "a\fb\nc\nd\u2028e\x1c"
                                                  "f");
}

TEST_F(ReadFile, EncodingsAndFallback) {
    write("latin.txt", "caf\xE9\n");
    write("utf8.txt", "caf\xC3\xA9\n");
    LogCapture logs;
    expect_text(read_file("latin.txt", root()), "caf\u00e9\n");
    expect_text(read_file("utf8.txt", root(), 500, "latin-1"), "caf\u00c3\u00a9\n");
    // The bytes are not ASCII, so this falls back to Latin-1 and gives the same text as asking for
    // it.
    expect_text(read_file("utf8.txt", root(), 500, "ascii"), "caf\u00c3\u00a9\n");
    // Falling back is not logged at any level.
    EXPECT_TRUE(logs.lines.empty());
    // An unknown encoding name throws instead of coming back as a failed result.
    EXPECT_THROW((void)read_file("utf8.txt", root(), 500, "klingon"), ValueError);
}

TEST_F(ReadFile, RefusalsComeBeforeTheEncodingIsLookedUp) {
    write("blob.bin", std::string("a\0b", 3));
    // The name is looked up only once the file has passed its checks, so an unknown one goes
    // unnoticed here.
    expect_failure(read_file("nope.txt", root(), 500, "klingon"), "File not found: nope.txt");
    expect_failure(read_file("../x", root(), 500, "klingon"), "Path outside repository: ../x");
    expect_failure(read_file("blob.bin", root(), 500, "klingon"), "Binary file detected: blob.bin");
    EXPECT_EQ(read_kit::read_file_chunked("nope.txt", root(), 1, 100, "klingon").error,
              "File not found: nope.txt");
    write("t.txt", "text\n");
    EXPECT_THROW((void)read_kit::read_file_chunked("t.txt", root(), 1, 100, "klingon"), ValueError);
}

TEST_F(ReadFile, ConfinementRefusals) {
    testkit::write_file(outside() / "secret.txt", "s");
    link(outside() / "secret.txt", "leak.txt");
    write("in.txt", "inside");
    expect_failure(read_file("../x", root()), "Path outside repository: ../x");
    expect_failure(read_file("leak.txt", root()), "Path outside repository: leak.txt");
    std::string abs_out = (outside() / "secret.txt").string();
    expect_failure(read_file(abs_out, root()), "Absolute path outside repository: " + abs_out);
    expect_text(read_file((root() / "in.txt").string(), root()), "inside");
    const std::string with_nul("a\0b", 3);
    // The message contains the NUL itself, so it is joined from std::string pieces to keep its
    // full length.
    expect_failure(read_file(with_nul, root()),
                   "Invalid path '" + with_nul + "': embedded null byte");
}

TEST_F(ReadFile, KindsOfTargetsRefused) {
    fifo("pipe");
    stdfs::create_directories(root() / "dir");
    // An empty path means the root, which is a directory.
    expect_failure(read_file("", root()), "Not a file: ");
    expect_failure(read_file("dir", root()), "Not a file: dir");
    expect_failure(read_file("pipe", root()), "Not a file: pipe");
    expect_failure(read_file("nope.txt", root()), "File not found: nope.txt");
}

TEST_F(ReadFile, ImagesAndBinaries) {
    write("logo.PNG", "not really");
    write("diagram.svg", "<svg/>");
    // A name that is only a dot and letters has no extension, so this file is read as text.
    write(".png", "plain text");
    write("real.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    write("blob.bin", std::string("ab\0cd", 5));
    std::string late(9000, 'a');
    late[8500] = '\0';
    write("late.txt", late);
    // The extension decides, whatever its case, and the content is not consulted. SVG counts as an
    // image although it is text.
    expect_failure(read_file("logo.PNG", root()),
                   "Image file detected (use image handler): logo.PNG");
    expect_failure(read_file("diagram.svg", root()),
                   "Image file detected (use image handler): diagram.svg");
    expect_text(read_file(".png", root()), "plain text");
    // The file also contains NULs, so the image test must come before the binary one.
    expect_failure(read_file("real.png", root()),
                   "Image file detected (use image handler): real.png");
    expect_failure(read_file("blob.bin", root()), "Binary file detected: blob.bin");
    // The NUL at 8500 lies past the 8192 bytes that are sampled, so the file passes as text and
    // comes back whole.
    expect_text(read_file("late.txt", root()), late);
}

TEST_F(ReadFile, HiddenFilesAreReadWithAWarningUnlessSilent) {
    write(".env", "KEY=1\n");
    {
        LogCapture logs;
        expect_text(read_file(".env", root()), "KEY=1\n");
        ASSERT_EQ(logs.lines.size(), 1u);
        EXPECT_EQ(logs.lines[0].first, log::Level::Warning);
        EXPECT_EQ(logs.lines[0].second, "Reading hidden file: .env");
    }
    LogCapture logs;
    // The last argument silences the warning but not the refusals.
    expect_text(read_file(".env", root(), 500, "utf-8", true), "KEY=1\n");
    expect_failure(read_file("missing", root(), 500, "utf-8", true), "File not found: missing");
    EXPECT_TRUE(logs.lines.empty());
}

TEST_F(ReadFile, UnreadableFile) {
    write("locked.txt", "x");
    stdfs::permissions(root() / "locked.txt", stdfs::perms::none);
    // Mode bits do not stop a superuser, so both reads run inside unprivileged() and report
    // through one bool.
    EXPECT_TRUE(unprivileged([&] {
        auto r = read_file("locked.txt", root(), 500, "utf-8", true);
        auto c = read_kit::read_file_chunked("locked.txt", root(), 1, 100, "utf-8", true);
        return r.error == "Permission denied: locked.txt" &&
               c.error == "Permission denied: locked.txt";
    }));
}

TEST(ImageFile, ExtensionRules) {
    EXPECT_TRUE(read_kit::is_image_file("a/b/photo.JPeG"));
    // Only the last extension counts.
    EXPECT_TRUE(read_kit::is_image_file("x.tar.avif"));
    EXPECT_FALSE(read_kit::is_image_file(".png"));
    // The part after the last dot is empty, so there is no extension to match.
    EXPECT_FALSE(read_kit::is_image_file("png."));
    EXPECT_FALSE(read_kit::is_image_file("png"));
    EXPECT_FALSE(read_kit::is_image_file("a.pngx"));
    // The final component as written, whatever separators or "." follow it.
    EXPECT_TRUE(read_kit::is_image_file("docs/logo.png/"));
    EXPECT_TRUE(read_kit::is_image_file("docs/logo.png/."));
    EXPECT_TRUE(read_kit::detail::is_hidden_file("conf/.env/"));
    // Only the last component decides, so a hidden directory on the way does not make the file
    // hidden.
    EXPECT_FALSE(read_kit::detail::is_hidden_file("conf/.env/x"));
}

} // namespace
} // namespace korvid::toolstest
