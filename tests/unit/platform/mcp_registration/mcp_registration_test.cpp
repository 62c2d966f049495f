#include "korvid/platform/mcp_registration/mcp_registration.hpp"

#include "../platform_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace korvid::mcp_registration {
namespace {

using json::Json;
using platform_test::PlatformTest;
using testkit::read_file;
using testkit::write_file;

const Json ENTRY = Json::parse(R"({"command": "korvid", "args": ["mcp", "serve"]})");

// The file as python3 reads it, written back as JSON (key order kept): JSON files through
// `json`, TOML files through `tomllib` (dates and times as text).
Json python_reads(const stdfs::path& file) {
    const bool toml = file.extension() == ".toml";
    const std::string script =
        toml ? "import json,sys,tomllib;"
               "print(json.dumps(tomllib.load(open(sys.argv[1],'rb')),default=str))"
             : "import json,sys;print(json.dumps(json.load(open(sys.argv[1],encoding='utf-8'))))";
    return Json::parse(testkit::must_run({"python3", "-c", script, file.string()}));
}

// `a.a.a...`: a key of `parts` parts.
std::string dotted_key(std::size_t parts) {
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i)
        key += ".a";
    return key;
}

ino_t inode(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Umask {
  public:
    explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
    ~Umask() { ::umask(saved_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t saved_;
};

class Registration : public PlatformTest {
  protected:
    testkit::TempDir root_{"korvid-ws"};
    [[nodiscard]] const stdfs::path& root() const { return root_.path(); }
    [[nodiscard]] stdfs::path codex_toml() const { return home() / ".codex" / "config.toml"; }
};

// Every other server, unknown key, key order and non-ASCII text survives an install and a
// removal, in each agent's JSON file.
TEST_F(Registration, JsonFilesKeepEverythingButKorvidsEntry) {
    const std::string original = R"({
  "zeta": {"nested": [1, 2.5, null, true]},
  "mcpServers": {
    "other": {"command": "node", "args": ["srv.js"], "env": {"NAME": "Zoë ✓"}},
    "last": {"url": "http://127.0.0.1:9"}
  },
  "alpha": "ünïcödé",
  "hooks": {"SessionStart": [{"command": "korvid sync --session-start"}]}
})";
    for (const char* agent : {"claude-code", "cursor", "gemini-cli"}) {
        SCOPED_TRACE(agent);
        const stdfs::path file = *config_file_for(agent, root());
        write_file(file, original);
        const Json before = python_reads(file);

        ASSERT_TRUE(install_mcp_for_agent(agent, root()));
        Json expected = before;
        expected["mcpServers"]["korvid"] = ENTRY;
        EXPECT_EQ(python_reads(file), expected); // order-sensitive: ordered JSON
        const std::string written = read_file(file);
        EXPECT_TRUE(written.ends_with("}\n"));
        EXPECT_NE(written.find("\n  \"zeta\": {"), std::string::npos) << written;
        EXPECT_NE(written.find("Zoë ✓"), std::string::npos); // not escaped

        remove_mcp_for_agents(root(), std::nullopt);
        EXPECT_EQ(python_reads(file), before);
    }
}

// A file korvid cannot read safely, or a "korvid" entry that runs another program, stays byte
// for byte and the call fails.
TEST_F(Registration, RefusedJsonFilesStayByteForByte) {
    struct Case {
        const char* name;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"comments", "{\n  // mine\n  \"mcpServers\": {}\n}\n"},
        {"trailing comma", "{\"mcpServers\": {},}\n"},
        {"not an object", "[1, 2]\n"},
        {"servers not a mapping", "{\"mcpServers\": [\"korvid\"]}\n"},
        {"foreign korvid", "{\"mcpServers\": {\"korvid\": {\"command\": \"npx\", \"args\": "
                           "[\"korvid\", \"mcp\", \"serve\"]}}}\n"},
        {"korvid without a command", "{\"mcpServers\": {\"korvid\": {\"url\": \"http://x\"}}}"},
        // No document, as the agents' hook files read one.
        {"empty", ""},
        {"blank", " \n\t\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path file = root() / ".mcp.json";
        write_file(file, c.text);
        EXPECT_THROW((void)install_korvid_entry(root(), Json(), "", ""), RegistrationError);
        EXPECT_THROW(install_mcp_for_agents(root(), std::nullopt), RegistrationError);
        EXPECT_EQ(read_file(file), c.text);
    }
}

// An entry from an older install carried the key and the URL: it is rewritten as the bare
// command, and an entry already as wanted is not rewritten at all.
TEST_F(Registration, KorvidEntryCarriesNoKeyAndIsWrittenOnlyWhenItChanges) {
    const stdfs::path file = root() / ".mcp.json";
    write_file(file, R"({"mcpServers": {"korvid": {"command": "/usr/local/bin/korvid",
      "args": ["mcp", "serve"], "env": {"KORVID_API_KEY": "kv-secret-123",
      "KORVID_API_URL": "https://example.test"}}, "b": {"command": "x"}}})");
    EXPECT_TRUE(install_korvid_entry(root(), Json(42), "https://example.test", "kv-secret-123"));
    const std::string text = read_file(file);
    EXPECT_EQ(text.find("kv-secret-123"), std::string::npos);
    EXPECT_EQ(text.find("example.test"), std::string::npos);
    EXPECT_EQ(text.find("42"), std::string::npos);
    const Json doc = python_reads(file);
    EXPECT_EQ(doc["mcpServers"]["korvid"], ENTRY);
    EXPECT_EQ(doc["mcpServers"].begin().key(), "korvid"); // in its old place

    const ino_t first = inode(file);
    EXPECT_FALSE(install_korvid_entry(root(), Json(42), "https://example.test", "kv-key"));
    EXPECT_EQ(inode(file), first);
    EXPECT_EQ(read_file(file), text);
}

TEST_F(Registration, NewFilesAndKeptModes) {
    Umask mask(022);
    EXPECT_TRUE(install_korvid_entry(root(), Json(), "", ""));
    EXPECT_EQ(mode_of(root() / ".mcp.json"), 0644u);
    EXPECT_EQ(python_reads(root() / ".mcp.json"), Json::parse(R"({"mcpServers": {"korvid":
      {"command": "korvid", "args": ["mcp", "serve"]}}})"));

    // A user-level file korvid creates is private; an existing one keeps its mode, the umask
    // notwithstanding.
    EXPECT_TRUE(install_mcp_for_agent("codex", root()));
    EXPECT_EQ(mode_of(codex_toml()), 0600u);
    EXPECT_EQ(mode_of(codex_toml().parent_path()), 0700u);
    write_file(root() / ".cursor" / "mcp.json", "{}");
    ASSERT_EQ(::chmod((root() / ".cursor" / "mcp.json").c_str(), 0664), 0);
    EXPECT_TRUE(install_mcp_for_agent("cursor", root()));
    EXPECT_EQ(mode_of(root() / ".cursor" / "mcp.json"), 0664u);
}

// A committed link must not make korvid write outside the workspace; a link that stays inside
// is written at its target, and a linked Codex configuration (dotfiles) at its target.
TEST_F(Registration, LinksAreFollowedOnlyWhereTheyMayLead) {
    testkit::TempDir outside;
    write_file(outside / "mcp.json", "{}\n");
    stdfs::create_symlink(outside / "mcp.json", root() / ".mcp.json");
    EXPECT_THROW((void)install_korvid_entry(root(), Json(), "", ""), RegistrationError);
    EXPECT_EQ(read_file(outside / "mcp.json"), "{}\n");

    // A linked directory leading out counts the same.
    stdfs::create_directories(outside / "cursor");
    stdfs::create_directory_symlink(outside / "cursor", root() / ".cursor");
    EXPECT_THROW((void)install_mcp_for_agent("cursor", root()), RegistrationError);
    EXPECT_FALSE(stdfs::exists(outside / "cursor" / "mcp.json"));

    stdfs::remove(root() / ".mcp.json");
    write_file(root() / "shared" / "servers.json", "{\"mcpServers\": {}}\n");
    stdfs::create_symlink("shared/servers.json", root() / ".mcp.json");
    EXPECT_TRUE(install_korvid_entry(root(), Json(), "", ""));
    EXPECT_TRUE(stdfs::is_symlink(root() / ".mcp.json"));
    EXPECT_EQ(python_reads(root() / "shared" / "servers.json")["mcpServers"]["korvid"], ENTRY);

    write_file(outside / "dotfiles" / "config.toml", "model = \"o3\"\n");
    stdfs::create_directories(codex_toml().parent_path());
    stdfs::create_symlink(outside / "dotfiles" / "config.toml", codex_toml());
    EXPECT_TRUE(install_mcp_for_agent("codex-cli", root()));
    EXPECT_TRUE(stdfs::is_symlink(codex_toml()));
    EXPECT_EQ(python_reads(outside / "dotfiles" / "config.toml")["mcp_servers"]["korvid"], ENTRY);
}

// Codex's TOML: every byte outside korvid's table stays, and removal gives the file back.
TEST_F(Registration, TomlKeepsEveryOtherByte) {
    const std::string original = "# Codex settings ✓\n"
                                 "model = \"o3\" # inline comment\n"
                                 "\n"
                                 "[mcp_servers.other]\n"
                                 "command = \"node\"\n"
                                 "args = [\"srv.js\"]\n"
                                 "\n"
                                 "[projects.\"/home/zoë/repo\"]\n"
                                 "trust_level = \"trusted\"\n";
    write_file(codex_toml(), original);
    ASSERT_TRUE(install_mcp_for_agent("codex", root()));
    const std::string written = read_file(codex_toml());
    EXPECT_EQ(written, original + "\n[mcp_servers.korvid]\ncommand = \"korvid\"\n"
                                  "args = [\"mcp\", \"serve\"]\n");
    const Json doc = python_reads(codex_toml());
    EXPECT_EQ(doc["mcp_servers"]["korvid"], ENTRY);
    EXPECT_EQ(doc["projects"]["/home/zoë/repo"]["trust_level"], "trusted");

    const ino_t first = inode(codex_toml());
    EXPECT_TRUE(install_mcp_for_agent("codex", root()));
    EXPECT_EQ(inode(codex_toml()), first); // nothing to change, nothing written
    remove_mcp_for_agents(root(), std::vector<std::string>{"codex-cli"});
    EXPECT_EQ(read_file(codex_toml()), original);
}

// An older korvid table (with a key in its environment) is replaced where it stands; what
// follows it, comments in front of the next table included, stays.
TEST_F(Registration, TomlReplacesAnOlderTableInPlace) {
    const std::string head = "model = \"o3\"\n\n";
    const std::string tail = "\n# the next one\n[mcp_servers.other]\ncommand = \"node\"\n";
    write_file(codex_toml(), head +
                                 "[mcp_servers.korvid]\ncommand = \"korvid\"\n"
                                 "args = [\"mcp\", \"serve\"]\n\n"
                                 "[mcp_servers.korvid.env]\nKORVID_API_KEY = \"kv-secret\"\n" +
                                 tail);
    ASSERT_TRUE(install_mcp_for_agent("codex", root()));
    EXPECT_EQ(read_file(codex_toml()), head +
                                           "[mcp_servers.korvid]\ncommand = \"korvid\"\n"
                                           "args = [\"mcp\", \"serve\"]\n" +
                                           tail);
    remove_mcp_for_agents(root(), std::vector<std::string>{"codex"});
    EXPECT_EQ(read_file(codex_toml()), head + tail.substr(1));
    EXPECT_EQ(python_reads(codex_toml()),
              Json::parse(R"({"model": "o3", "mcp_servers": {"other": {"command": "node"}}})"));
}

// Texts the TOML parser cannot be given safely (its white-space test has no answer for most
// Latin-1, Greek and Cyrillic letters; a header with no key breaks its key reader) fail as an
// unreadable file does, with the same line.
TEST_F(Registration, RefusedTomlStaysByteForByte) {
    struct Case {
        const char* name;
        std::string text;
        bool unreadable = false;
    };
    const std::vector<Case> cases = {
        {"not TOML", "model = \n", true},
        {"foreign korvid", "[mcp_servers.korvid]\ncommand = \"npx\"\nargs = [\"korvid\"]\n"},
        {"inline korvid", "[mcp_servers]\nkorvid = { command = \"korvid\", args = [] }\n"},
        {"servers not a table", "mcp_servers = 3\n"},
        {"a letter alone", "н", true},
        {"a letter as a key", "н = 1\n", true},
        {"a letter after a value", "model = 1 н\n", true},
        {"a letter after a line-ending backslash", "s = \"\"\"a \\\n§b\"\"\"\n", true},
        {"a header and a NUL", std::string("[\0", 2), true},
        {"a header and no key", "[=]\n", true},
        {"a letter inside a number", "model = 1\"н\"\n", true},
        {"a brace in an array", "a = [1, }\n", true},
        {"a date, a space and a digit", "d = 1979-05-27 1,\n", true},
        {"invalid UTF-8 in a comment", "# \xff\nmodel = \"o3\"\n", true},
        {"an incomplete time at the end", "a = 07:", true},
        {"an incomplete date and time at the end", "a = 1978-05-27T:", true},
        {"an incomplete time in an array at the end", "a = [1978-05-27 07:", true},
        {"an empty array item", "a = [1,,]\n", true},
        {"an array's bracket closing a table", "a = { b = 1, ]\n", true},
        {"a key of 200,000 parts", dotted_key(200000) + " = 1\n", true},
        {"keys 1,001 dots deep under a header",
         "[" + dotted_key(501) + "]\n" + dotted_key(502) + " = 1\n", true},
        {"keys 1,001 dots deep in inline tables over two lines",
         "a = [{" + dotted_key(501) + " = [\n{" + dotted_key(502) + " = 1}]}]\n", true},
    };
    const std::string unreadable =
        codex_toml().string() + " is not TOML korvid can read; it was left as it is";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(codex_toml(), c.text);
        try {
            (void)install_mcp_for_agent("codex", root());
            ADD_FAILURE() << "installed";
        } catch (const RegistrationError& e) {
            if (c.unreadable) {
                EXPECT_EQ(std::string(e.what()), unreadable);
            }
        }
        EXPECT_EQ(read_file(codex_toml()), c.text);
    }
}

// Empty arrays, a comma after an array's last item and a value at the very end of the file
// are TOML as people write it: each installs, reads back and is restored by the removal.
TEST_F(Registration, TomlArraysAndValuesAsPeopleWriteThem) {
    const std::vector<std::string> texts = {
        "notify = []\n",
        "[mcp_servers.npx]\ncommand = \"npx\"\nargs = [\n  \"-y\",\n  \"srv\",\n]\n",
        "a = [ ]\nb = [[], [1,], [ # none\n],]\nc = { d = [] }\n",
        "t = 07:32:00",
        "d = 1979-05-27 07:32:00Z",
        "n = [1979-05-27,]",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        write_file(codex_toml(), text);
        const Json before = python_reads(codex_toml());
        ASSERT_TRUE(install_mcp_for_agent("codex", root()));
        Json expected = before;
        expected["mcp_servers"]["korvid"] = ENTRY;
        EXPECT_EQ(python_reads(codex_toml()), expected);
        remove_mcp_for_agents(root(), std::vector<std::string>{"codex"});
        EXPECT_EQ(python_reads(codex_toml()), before);
    }
}

// The parser recurses once for each part of a key: keys 1,000 dots deep under a header, and
// inline tables side by side whose keys are each that deep, install and are taken out again.
TEST_F(Registration, TomlKeysAsDeepAsTheParserIsGiven) {
    const std::string original = "[" + dotted_key(501) + "]\n" + dotted_key(501) + " = 1\n" +
                                 "b = [{" + dotted_key(500) + " = 1}, {" + dotted_key(500) +
                                 " = 2}]\n";
    write_file(codex_toml(), original);
    ASSERT_TRUE(install_mcp_for_agent("codex", root()));
    EXPECT_EQ(read_file(codex_toml()), original + "\n" +
                                           "[mcp_servers.korvid]\ncommand = "
                                           "\"korvid\"\nargs = [\"mcp\", \"serve\"]\n");
    remove_mcp_for_agents(root(), std::vector<std::string>{"codex"});
    EXPECT_EQ(read_file(codex_toml()), original);
}

// Non-ASCII text wherever TOML allows it (comments, every kind of string, quoted keys and
// headers), in the scripts the parser needs shielding from, installs and reads back.
TEST_F(Registration, TomlWithNonAsciiTextInStringsAndComments) {
    const std::string original = "# Настройки — café, Ελληνικά\n"
                                 "model = \"модель §\" # ещё\n"
                                 "note = 'ﻻ ﺍ'\n"
                                 "text = \"\"\"\nстрока \\\n   ok §\n\"\"\"\n"
                                 "raw = '''\n§ é\n'''\n"
                                 "\"ключ\" = [\"ä\", { \"ü\" = \"ö\" }]\n"
                                 "\n"
                                 "[projects.\"/home/zoë/проект\"]\n"
                                 "trust_level = \"trusted\"\n";
    write_file(codex_toml(), original);
    ASSERT_TRUE(install_mcp_for_agent("codex", root()));
    const Json doc = python_reads(codex_toml());
    EXPECT_EQ(doc["mcp_servers"]["korvid"], ENTRY);
    EXPECT_EQ(doc["text"], "строка ok §\n");
    EXPECT_EQ(doc["ключ"][1]["ü"], "ö");
    EXPECT_EQ(doc["projects"]["/home/zoë/проект"]["trust_level"], "trusted");
    remove_mcp_for_agents(root(), std::vector<std::string>{"codex"});
    EXPECT_EQ(read_file(codex_toml()), original);
}

// What the user is told when an entry was not added: a refusal's own line, or the file and
// the system's reason.
TEST(RegistrationNotAdded, ReasonsNameTheFile) {
    EXPECT_EQ(not_added_reason(RegistrationError("a.toml is not TOML korvid can read")),
              "a.toml is not TOML korvid can read");
    const std::error_code denied(EACCES, std::generic_category());
    EXPECT_EQ(not_added_reason(stdfs::filesystem_error("cannot read", "/h/a.toml", denied)),
              "/h/a.toml: Permission denied; it was left as it is");
    EXPECT_EQ(not_added_reason(stdfs::filesystem_error("cannot read", denied)),
              "Permission denied; it was left as it is");
}

TEST_F(Registration, AgentListsChooseTheFiles) {
    // An absent list: `.mcp.json` only.
    install_mcp_for_agents(root(), std::nullopt);
    EXPECT_TRUE(stdfs::exists(root() / ".mcp.json"));
    EXPECT_FALSE(stdfs::exists(root() / ".cursor"));
    EXPECT_FALSE(stdfs::exists(codex_toml()));
    stdfs::remove(root() / ".mcp.json");

    // Stored names, agents without an entry and unknown names; one refused file does not stop
    // the others, and its failure is reported after them.
    write_file(root() / ".cursor" / "mcp.json", "{ // mine\n}");
    EXPECT_THROW(
        install_mcp_for_agents(root(), std::vector<std::string>{"cursor", "gemini-cli", "codex-cli",
                                                                "opencode", "vim"}),
        RegistrationError);
    EXPECT_FALSE(stdfs::exists(root() / ".mcp.json"));
    EXPECT_EQ(python_reads(root() / ".gemini" / "settings.json")["mcpServers"]["korvid"], ENTRY);
    EXPECT_EQ(python_reads(codex_toml())["mcp_servers"]["korvid"], ENTRY);
    EXPECT_FALSE(install_mcp_for_agent("opencode", root()));
    EXPECT_FALSE(install_mcp_for_agent("devin", root()));

    // Removal without codex in the list leaves Codex's file alone; the settings file that held
    // only korvid's entry goes.
    stdfs::remove(root() / ".cursor" / "mcp.json");
    remove_mcp_for_agents(root(), std::vector<std::string>{"gemini-cli"});
    EXPECT_FALSE(stdfs::exists(root() / ".gemini" / "settings.json"));
    EXPECT_EQ(python_reads(codex_toml())["mcp_servers"]["korvid"], ENTRY);
    // Codex's file held only korvid's entry too: it goes, and the folder made for it.
    remove_mcp_for_agents(root(), std::vector<std::string>{"codex"});
    EXPECT_FALSE(stdfs::exists(codex_toml()));
    EXPECT_FALSE(stdfs::exists(codex_toml().parent_path()));
}

// Removal leaves another program's "korvid" entry alone.
TEST_F(Registration, RemovalTakesOnlyKorvidsOwnEntry) {
    const std::string foreign =
        "{\"mcpServers\": {\"korvid\": {\"command\": \"uvx\", \"args\": [\"korvid\"]}}}\n";
    write_file(root() / ".mcp.json", foreign);
    remove_mcp_for_agents(root(), std::nullopt);
    EXPECT_EQ(read_file(root() / ".mcp.json"), foreign);
}

TEST_F(Registration, FindsTheProjectConfiguration) {
    testkit::GitRepo repo;
    const stdfs::path sub = repo.root() / "src" / "deep";
    stdfs::create_directories(sub);
    EXPECT_EQ(find_mcp_config(sub), std::nullopt);
    write_file(repo.root() / ".mcp.json", "{}");
    EXPECT_EQ(find_mcp_config(sub), repo.root() / ".mcp.json");
    write_file(sub / ".mcp.json", "{}");
    EXPECT_EQ(find_mcp_config(sub), sub / ".mcp.json");
    EXPECT_EQ(find_mcp_config(root()), std::nullopt); // no repository, no file
}

} // namespace
} // namespace korvid::mcp_registration
