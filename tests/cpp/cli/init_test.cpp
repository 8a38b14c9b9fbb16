/*
 * Runs project scaffolding against a scratch directory and checks what lands on disk, what is
 * printed and whether the result loads as a workspace. The fixture owns the directory and the
 * output stream, and its init helper empties the stream before calling init_project_in, so an
 * assertion on the text concerns the latest call alone. Tests that go through several cases delete
 * and recreate the directory in between, because init refuses a directory that already has a
 * project.yml. The .gitignore update and the quoting of project names are also tested directly,
 * without a scaffold.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "cli/init.hpp"
#include "config/dag.hpp"
#include "config/workspace.hpp"
#include "handlers/run_pipeline.hpp"
#include <fmt/format.h>

namespace velk::cli {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that line endings such as "\r\n" reach the comparison unchanged. A file that
// cannot be opened gives an empty string, so a caller that must tell missing from empty has to
// check existence itself.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content of an existing file. The parent directory must already exist, and the
// text is flushed when the stream closes on return, before the code under test reads it.
void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Every regular file under `root` with its content, by relative path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto rel = fs::relative(e.path(), root).string();
        // Directories get an entry too, so a folder that was merely created or removed also makes
        // two snapshots differ.
        files[rel] = e.is_regular_file() ? slurp(e.path()) : std::string("<dir>");
    }
    return files;
}

// Gives each test an empty directory whose last component is "demo", which is the project name the
// tests expect when they pass none.
class InitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        // The random number keeps test processes that run side by side out of each other's
        // directories.
        root_ = fs::temp_directory_path() / ("velk-init-" + std::to_string(rd()));
        fs::create_directories(root_ / "demo");
        // TearDown removes the parent of root_, which is the random directory. If root_ stayed one
        // level higher, that parent would be the system's temporary directory itself.
        root_ /= "demo";
    }
    void TearDown() override { fs::remove_all(root_.parent_path()); }

    std::expected<void, std::string> init(std::optional<std::string> name,
                                          std::optional<std::string> example) {
        // Clearing first is what lets a test read an empty stream after a refused call as "nothing
        // was printed", even if an earlier call succeeded.
        out_.str("");
        return init_project_in(root_, InitRequest{std::move(name), std::move(example)}, out_);
    }

    fs::path root_;
    std::ostringstream out_;
};

// Pins the exact set of files per example. Adding a file to a scaffold needs a new entry in the
// table here, or the count no longer matches.
TEST_F(InitTest, ScaffoldsWriteTheirFilesAndSummaries) {
    struct Case {
        std::optional<std::string> example;
        std::vector<std::string> files;
        std::string headline;
    };
    const Case cases[] = {
        {std::nullopt,
         {"project.yml", "agents/default.yml", "pipelines/main.yml", "tools/web_search.yml",
          "tools/web_scrape.yml"},
         "Initialized velk project 'demo'\n"},
        {"mcp",
         {"project.yml", "agents/default.yml", "pipelines/main.yml", "sandbox/README.md"},
         "Initialized velk project 'demo' with MCP example\n"},
        {"research",
         {"project.yml", "agents/researcher.yml", "agents/writer.yml", "pipelines/research.yml",
          "tools/web_search.yml", "tools/web_scrape.yml"},
         "Initialized velk project 'demo' with research example\n"},
        {"telegram",
         {"project.yml", "agents/assistant.yml", "agents/reviewer.yml", "pipelines/chat.yml",
          "tools/web_search.yml", "tools/web_scrape.yml", "tools/broadcast.yml", ".env.example",
          ".gitignore"},
         "Initialized velk project 'demo' with telegram example\n"},
    };
    for (const auto& c : cases) {
        // Starts each case from nothing; the project.yml of the case before would make init
        // refuse.
        fs::remove_all(root_);
        fs::create_directories(root_);
        ASSERT_TRUE(init(std::nullopt, c.example)) << c.example.value_or("default");
        for (const char* dir : {"agents", "pipelines", "tools", ".velk"})
            EXPECT_TRUE(fs::is_directory(root_ / dir)) << dir;
        std::size_t regular = 0;
        for (const auto& e : fs::recursive_directory_iterator(root_)) regular += e.is_regular_file();
        // The count and the loop below work together: equal numbers plus every listed path present
        // means no unlisted file exists. For mcp that is 4 regular files; directories add 0 to the
        // sum.
        EXPECT_EQ(regular, c.files.size());
        for (const auto& f : c.files) EXPECT_TRUE(fs::is_regular_file(root_ / f)) << f;
        // The headline ends in a line break already, so the added one demands a blank line after
        // it.
        EXPECT_TRUE(out_.str().starts_with(c.headline + "\n")) << out_.str();
        EXPECT_TRUE(slurp(root_ / "project.yml").starts_with("name: demo\nversion: \"0.1\"\n"));
    }
    EXPECT_TRUE(fs::is_directory(root_ / ".velk"));
}

// Takes each scaffold through loading and planning, so a template that is written correctly but
// refers to something wrong fails here instead of at a user's first run.
TEST_F(InitTest, EveryScaffoldLoadsAndPlans) {
    struct Case {
        std::optional<std::string> example;
        std::vector<std::string> agents;
        std::string pipeline;
        // Outer order is the order of the plan's levels, and the names inside a level are compared
        // in order too: for research, search_deep and search_web share the first level and analyze
        // comes after both.
        std::vector<std::vector<std::string>> levels;
        std::string needs;  // the input a run without any is refused for
    };
    const Case cases[] = {
        {std::nullopt, {"default"}, "main", {{"process"}}, "task"},
        {"mcp", {"default"}, "main", {{"do_it"}}, "task"},
        {"research", {"researcher", "writer"}, "research",
         {{"search_deep", "search_web"}, {"analyze"}, {"write_report"}}, "topic"},
        {"telegram", {"assistant", "reviewer"}, "chat", {{"respond"}, {"polish"}}, "message"},
    };
    for (const auto& c : cases) {
        const std::string what = c.example.value_or("default");
        fs::remove_all(root_);
        fs::create_directories(root_);
        ASSERT_TRUE(init(std::nullopt, c.example)) << what;
        auto ws = config::Workspace::load(root_);
        ASSERT_TRUE(ws) << what << ": " << ws.error().message();
        EXPECT_EQ(ws->project.name, "demo");
        std::vector<std::string> agents;
        // Collects names in the container's own iteration order, so the table has to list them in
        // that order.
        for (const auto& [name, agent] : ws->agents) agents.push_back(name);
        EXPECT_EQ(agents, c.agents) << what;
        ASSERT_EQ(ws->pipelines.size(), 1u) << what;
        ASSERT_TRUE(ws->pipelines.contains(c.pipeline)) << what;
        auto plan = config::ExecutionPlan::build(ws->pipelines.at(c.pipeline));
        ASSERT_TRUE(plan) << what;
        EXPECT_EQ(plan->levels, c.levels) << what;
        // With no inputs at all the message must name the one the table gives, for example
        // "missing required input 'topic' for pipeline 'research'".
        EXPECT_EQ(handlers::missing_required_inputs(ws->pipelines.at(c.pipeline), {}),
                  fmt::format("missing required input '{}' for pipeline '{}'", c.needs, c.pipeline))
            << what;
        if (c.pipeline == "research") {  // the project's variables reach the agent files
            EXPECT_EQ(ws->agents.at("researcher").model, "gpt-4o");
        }
    }
}

// Sends names that mean something to YAML or to ${...} substitution through writing and loading,
// and expects the same text back. For instance "~" must not turn into null, "true" must stay a
// string, and "${env.HOME}" must not be replaced by the variable's value.
TEST_F(InitTest, AwkwardNamesStillLoad) {
    for (const char* name : {"a: b", "#x", "[x", "- x", "x #y", "${env.HOME}", "${nope}", "say \"hi\"",
                             "back\\slash", "two\nlines", "", "~", "true", "*x", "&x", "!x", "%x",
                             "@x", "`x", "a:", "? x", "|", ">"}) {
        fs::remove_all(root_);
        fs::create_directories(root_);
        ASSERT_TRUE(init(std::string(name), std::nullopt)) << name;
        auto ws = config::Workspace::load(root_);
        ASSERT_TRUE(ws) << name << ": " << ws.error().message();
        EXPECT_EQ(ws->project.name, name);
        // The name is embedded in a second file as part of a longer description, so it has to
        // survive there as well as in project.yml.
        EXPECT_EQ(ws->agents.at("default").description, std::string("Default agent for ") + name);
    }
    // A name that is not UTF-8 is written with replacement characters.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The byte 0xE9 opens a three-byte UTF-8 sequence, but nothing follows it, so the name is
    // invalid and that one byte becomes U+FFFD.
    ASSERT_TRUE(init(std::string("caf\xe9"), std::nullopt));
    auto ws = config::Workspace::load(root_);
    ASSERT_TRUE(ws) << ws.error().message();
    EXPECT_EQ(ws->project.name, "caf\ufffd");
}

// Compares generated texts literally, including blank lines and column padding. Any change to the
// default templates or to the summary has to be repeated here.
TEST_F(InitTest, DefaultScaffoldTexts) {
    ASSERT_TRUE(init(std::string("my demo"), std::nullopt));
    EXPECT_TRUE(slurp(root_ / "project.yml").starts_with("name: my demo\n"));
    EXPECT_EQ(slurp(root_ / "pipelines/main.yml"),
              "name: main\ndescription: \"Main pipeline\"\n\nsteps:\n  - id: process\n"
              "    agent: default\n    task: \"${inputs.task}\"\n\ninputs:\n  - name: task\n    required: true\n\n"
              "output:\n  step: process\n");
    EXPECT_EQ(slurp(root_ / "agents/default.yml"),
              "name: default\ndescription: \"Default agent for my demo\"\n"
              "# An agent's `model:` is read but not used: every call goes through the\n"
              "# `llm:` section of project.yml.\n# model: gpt-4o\n"
              "tools:\n  - web_search\n  - read_file\n  - write_memory\nmax_iterations: 10\n");

    EXPECT_EQ(out_.str(),
              "Initialized velk project 'my demo'\n\n"
              "  project.yml              \u2014 project configuration\n"
              "  agents/default.yml       \u2014 default agent\n"
              "  pipelines/main.yml       \u2014 main pipeline\n"
              "  tools/web_search.yml     \u2014 web search tool (configure your provider)\n"
              "  tools/web_scrape.yml     \u2014 web scrape tool (configure your provider)\n"
              "  .velk/                   \u2014 runtime data (events.db)\n\n"
              "Next: configure your LLM provider in project.yml, then run:\n"
              "  velk run main -i task=\"Name three uses of an event store\"\n");
}

TEST_F(InitTest, RefusesExistingProjectAndChangesNothing) {
    ASSERT_TRUE(init(std::nullopt, std::nullopt));
    // Makes the file differ from the template. Without this edit, a second init that rewrote it
    // with the same content would go unnoticed.
    spit(root_ / "agents/default.yml", "edited\n");
    const auto before = snapshot(root_);
    // The second pass asks for telegram, whose agents/assistant.yml is not there yet, so files
    // written before the refusal would show up as new snapshot entries.
    for (std::optional<std::string> example :
         {std::optional<std::string>{}, std::optional<std::string>{"telegram"}}) {
        auto r = init(std::string("other"), example);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  "project.yml already exists \u2014 this directory is already a velk project");
    }
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_EQ(out_.str(), "");

    // A directory named project.yml counts as well.
    fs::remove_all(root_);
    fs::create_directories(root_ / "project.yml");
    EXPECT_FALSE(init(std::nullopt, std::nullopt));
    // The agents folder must be absent, which shows that the check for project.yml comes before
    // the creation of folders.
    EXPECT_FALSE(fs::exists(root_ / "agents"));
}

// Example names are matched with their case: "Research" is unknown although "research" exists. The
// empty directory afterwards shows that the name is checked before anything is created.
TEST_F(InitTest, UnknownExampleCreatesNothing) {
    auto r = init(std::nullopt, std::string("Research"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown example 'Research'. Available: research, mcp, telegram");
    EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(InitTest, RefusesWhatIsInTheWayAndWritesNothing) {
    // A file where a folder goes, and a file of the scaffold: both named,
    // nothing written; once they are moved aside init runs.
    spit(root_ / "tools", "not a directory");
    fs::create_directories(root_ / "agents");
    spit(root_ / "agents/default.yml", "old");
    const auto before = snapshot(root_);
    auto r = init(std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    // Both obstacles appear in a single message, so a user can clear them in one go instead of
    // meeting them one run at a time.
    EXPECT_EQ(r.error(),
              "nothing was written: velk init replaces no file, and these are in the way: tools/ (a file, not a "
              "folder), agents/default.yml; move them aside and run `velk init` again");
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_EQ(out_.str(), "");
    fs::remove(root_ / "tools");
    fs::remove(root_ / "agents/default.yml");
    ASSERT_TRUE(init(std::nullopt, std::nullopt));
    // The old content was the single word "old", so this beginning can only come from the
    // template.
    EXPECT_TRUE(slurp(root_ / "agents/default.yml").starts_with("name: default\n"));
}

// Covers folders that belong to one example. The output and memory folders of research hold no
// files, so the file table of the first test cannot notice when they are missing.
TEST_F(InitTest, ExampleDirectories) {
    ASSERT_TRUE(init(std::nullopt, std::string("research")));
    EXPECT_TRUE(fs::is_directory(root_ / "output"));
    EXPECT_TRUE(fs::is_directory(root_ / "memory"));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_TRUE(init(std::nullopt, std::string("mcp")));
    EXPECT_TRUE(fs::is_directory(root_ / "sandbox"));
    EXPECT_NE(out_.str().find("\n  sandbox/                  \u2014 the only dir"), std::string::npos);
}

// Checks that the two entries are added just when they are missing and that existing lines keep
// their bytes.
TEST_F(InitTest, GitignoreUpdate) {
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // A last line without a line break gets one before anything is appended, so "node_modules"
    // does not merge with ".env". Entries are recognised despite blanks, tabs or "\r" around them,
    // but as whole lines: ".envrc" does not count as ".env".
    const Case cases[] = {
        {std::nullopt, ".env\n.velk/\n"},
        {"", ".env\n.velk/\n"},
        {"node_modules", "node_modules\n.env\n.velk/\n"},
        {"  .env  \n\t.velk/\r\n", "  .env  \n\t.velk/\r\n"},
        {".velk/\n", ".velk/\n.env\n"},
        {".envrc\n", ".envrc\n.env\n.velk/\n"},
    };
    for (const auto& c : cases) {
        fs::remove(root_ / ".gitignore");
        // A case without a value leaves the file missing, which is a different situation from an
        // existing empty file.
        if (c.before) spit(root_ / ".gitignore", *c.before);
        ASSERT_TRUE(update_gitignore(root_));
        EXPECT_EQ(slurp(root_ / ".gitignore"), c.after) << c.before.value_or("<missing>");
    }

    // Unchanged content is not rewritten.
    spit(root_ / ".gitignore", ".env\n.velk/\n");
    // An hour in the past is far enough away that a rewrite would change the time even on a file
    // system with coarse timestamps.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(root_ / ".gitignore", old_time);
    EXPECT_TRUE(update_gitignore(root_));
    EXPECT_EQ(fs::last_write_time(root_ / ".gitignore"), old_time);

    // An unreadable .gitignore is an error and keeps its content.
    fs::remove(root_ / ".gitignore");
    // A directory in the file's place cannot be read as a file by any user, whereas removed
    // permissions would not stop a test that runs as root.
    fs::create_directory(root_ / ".gitignore");
    auto r = update_gitignore(root_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("cannot read ")) << r.error();
}

// Checks the YAML text itself, where the loading test above sees only the parsed value. Names stay
// plain where YAML allows it and become double-quoted otherwise.
TEST(InitName, PlainOrQuoted) {
    struct Case {
        const char* name;
        const char* scalar;
    };
    // Position decides: "a:b" stays plain because no blank follows the colon, while "a: b" would
    // read as a mapping. Quotes inside a name are harmless, but a leading one forces quoting and
    // escapes. In "${env.HOME}" the dollar sign is written as \x24, so the file contains no "${"
    // to substitute, yet the YAML parser still returns the dollar sign.
    const Case cases[] = {
        {"my demo", "my demo"},
        {"my-project", "my-project"},
        {"caf\u00e9", "caf\u00e9"},
        {"", ""},
        {"a:b", "a:b"},
        {"-x", "-x"},
        {"x#y", "x#y"},
        {"a: b", "\"a: b\""},
        {"#x", "\"#x\""},
        {"[x", "\"[x\""},
        {"- x", "\"- x\""},
        {"a:", "\"a:\""},
        {"x #y", "\"x #y\""},
        {" lead", "\" lead\""},
        {"say \"hi\" \\", "say \"hi\" \\"},
        {"\"hi\" \\", "\"\\\"hi\\\" \\\\\""},
        {"two\nlines", "\"two\\nlines\""},
        {"${env.HOME}", "\"\\x24{env.HOME}\""},
        {"*ref", "\"*ref\""},
        {"|", "\"|\""},
    };
    for (const auto& c : cases) EXPECT_EQ(project_name_scalar(c.name), c.scalar) << c.name;
}

}  // namespace
}  // namespace velk::cli
