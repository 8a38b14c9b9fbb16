/*
 * Exercises the way from a project directory on disk to a checked workspace, and from there to an
 * execution plan and a store setting. Loading tests use either fixed fixture projects or temporary
 * directories that are written, loaded and removed within one test. They compare the loaded
 * values, or the exact error text and the details kept in the error. Tests that need environment
 * variables set them for the whole process before loading and unset them afterwards. The last
 * tests call the plan builder, the reference collector and the validator on parsed YAML directly,
 * with no files involved.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "config/dag.hpp"
#include "config/workspace.hpp"
#include "core/utf8.hpp"

namespace velk::config {
namespace {

namespace fs = std::filesystem;

// Fixed at compile time through VELK_SOURCE_DIR. Tests only read below this path; whatever has to
// be written goes into a TempProject.
const fs::path kFixtures = fs::path(VELK_SOURCE_DIR) / "tests/fixtures";

// A throw-away project directory built from relative path -> text.
class TempProject {
  public:
    // Two random draws go into the directory name so that test processes running side by side do
    // not meet in one directory. The root is created before the loop, so it exists even for an
    // empty list, which the missing project.yml case needs.
    TempProject(std::initializer_list<std::pair<std::string, std::string>> files) {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("velk-ws-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
        for (const auto& [rel, text] : files) write(rel, text);
    }
    // A copy would remove the same directory a second time, and the first removal would pull the
    // files from under the other object. Declaring this also leaves the class without a move
    // constructor.
    TempProject(const TempProject&) = delete;
    ~TempProject() { fs::remove_all(root_); }
    // Parent directories are made on the way, so "agents/a.yml" needs no preparation. Binary mode
    // keeps line ends and odd bytes exactly as given, and an existing file is overwritten.
    void write(const std::string& rel, const std::string& text) const {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << text;
    }
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
};

// A parse failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The caller then goes on with an empty config, so one bad text may show up as a second
// failure further down.
PipelineConfig pipeline(const std::string& yaml) {
    auto p = PipelineConfig::from_yaml(yaml);
    EXPECT_TRUE(p) << (p ? "" : p.error().display());
    return p ? std::move(*p) : PipelineConfig{};
}

TEST(WorkspaceLoad, FixtureProject) {
    auto ws = Workspace::load(kFixtures / "workspace/basic");
    ASSERT_TRUE(ws) << ws.error().message();

    EXPECT_EQ(ws->project.name, "basic");
    // The names are collected in the maps' iteration order, so the expected lists have to be in
    // name order.
    std::vector<std::string> agents, pipelines, tools;
    for (const auto& [k, v] : ws->agents) agents.push_back(k);
    for (const auto& [k, v] : ws->pipelines) pipelines.push_back(k);
    for (const auto& [k, v] : ws->tools) tools.push_back(k);
    EXPECT_EQ(agents, (std::vector<std::string>{"critic", "writer"}));
    EXPECT_EQ(pipelines, (std::vector<std::string>{"diamond", "single"}));
    EXPECT_EQ(tools, (std::vector<std::string>{"lookup"}));

    // The project's name wins over a same-named variable; plain names come
    // from `variables`; run-time placeholders stay.
    const AgentConfig& writer = ws->agents.at("writer");
    EXPECT_EQ(writer.description, "Writes for basic 2.1");
    EXPECT_EQ(writer.model, "small-model");
    EXPECT_EQ(ws->tools.at("lookup").implementation.shell()->command_template, "echo ${args.word}");

    auto plan = ExecutionPlan::build(ws->pipelines.at("diamond"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->levels, (std::vector<std::vector<std::string>>{
                                {"fetch"}, {"review", "summary"}, {"publish"}}));
}

TEST(WorkspaceLoad, SharedFixtureProjects) {
    struct Case {
        const char* dir;
        const char* pipeline;
        std::vector<std::vector<std::string>> levels;
    };
    const Case cases[] = {
        {"projects/minimal", "ask", {{"answer"}}},
        {"projects/full", "research", {{"find"}, {"draft"}, {"count"}}},
    };
    for (const auto& c : cases) {
        auto ws = Workspace::load(kFixtures / c.dir);
        // An ASSERT returns from the whole test, so the cases after a failing one do not run. It
        // is used where the lines below would otherwise read a missing value.
        ASSERT_TRUE(ws) << c.dir << ": " << ws.error().message();
        ASSERT_TRUE(ws->pipelines.contains(c.pipeline)) << c.dir;
        auto plan = ExecutionPlan::build(ws->pipelines.at(c.pipeline));
        ASSERT_TRUE(plan) << c.dir;
        EXPECT_EQ(plan->levels, c.levels) << c.dir;
    }
}

TEST(WorkspaceLoad, BrokenProjects) {
    struct Case {
        const char* dir;
        std::string message;  // display text, paths relative to the project root
        // The hint is not part of the message text, so it has a column of its own. Rows for other
        // kinds of error leave it empty, and it is then not compared.
        std::string hint;     // Validation only
    };
    // The built-in tools come first and in this order. The step tool case expects `lookup` and
    // `fs` appended to them, while the agent tool case expects nothing more.
    const std::string builtins =
        "known tools: execute_shell_command, write_file, read_file, write_memory, spawn_sub_agent";
    const Case cases[] = {
        {"unknown_agent", "validation error in pipelines/p.yml: step `draft` references unknown agent `ghost`",
         "available agents: writer"},
        {"unknown_agent_tool",
         "validation error in agents/a.yml: agent `writer` references unknown tool `web_search`",
         builtins},
        {"unknown_step_tool",
         "validation error in pipelines/p.yml: tool step `fetch` references unknown tool `mcp__git__log`",
         builtins + ", lookup, fs"},
        {"unknown_dependency", "validation error in pipelines/p.yml: step `b` depends on unknown step `x`",
         "available steps: a, b"},
        {"ref_not_in_depends_on",
         "validation error in pipelines/p.yml: tool step `post` references `${steps.fetch.output}` in args "
         "but `fetch` is not in depends_on",
         "add `fetch` to step `post`'s depends_on list"},
        {"ref_unknown_step",
         "validation error in pipelines/p.yml: tool step `post` references unknown step `${steps.fetch.output}`",
         "available steps: post"},
        {"unknown_output", "validation error in pipelines/p.yml: output references unknown step `final`",
         "available steps: only"},
        {"cycle", "cycle detected in pipeline `loop` steps: a -> c -> b", ""},
        // Errors name the file that holds the pipeline (here twice.yaml, holding `name: p`).
        {"repeated_step_id", "validation error in pipelines/twice.yaml: step id `a` is given to more than one step",
         "give each step its own id"},
        {"unresolved_template", "unresolved template variable `${unknown}` in {root}/agents/a.yml", ""},
        {"mixed_step", "invalid YAML in {root}/pipelines/p.yml", ""},
    };
    for (const auto& c : cases) {
        const fs::path root = kFixtures / "broken" / c.dir;
        auto ws = Workspace::load(root);
        ASSERT_FALSE(ws) << c.dir;
        std::string want = c.message;
        // The absolute path is known only at run time, so the table holds a marker; 6 is the
        // length of "{root}". Only the first marker is replaced, so a row may hold no more than
        // one.
        if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, root.string());
        EXPECT_EQ(ws.error().message(), want) << c.dir;
        if (const auto* v = ws.error().get<ConfigError::Validation>()) {
            EXPECT_EQ(v->hint, c.hint) << c.dir;
        }
    }

    // The message of a YAML error names only the file. The reason given by the reader sits in the
    // error's own data, so this fixture is loaded again to check it.
    auto mixed = Workspace::load(kFixtures / "broken/mixed_step");
    ASSERT_FALSE(mixed);
    ASSERT_TRUE(mixed.error().is<ConfigError::Yaml>());
    EXPECT_EQ(mixed.error().get<ConfigError::Yaml>()->message,
              "step `s`: cannot specify both `agent:` and `tool:` (ADR-0024)");

    auto cycle = Workspace::load(kFixtures / "broken/cycle");
    ASSERT_TRUE(cycle.error().is<ConfigError::Cycle>());
    // The steps follow the path round the cycle rather than the alphabet, and the first one is not
    // repeated at the end.
    EXPECT_EQ(cycle.error().get<ConfigError::Cycle>()->steps, (std::vector<std::string>{"a", "c", "b"}));
}

TEST(WorkspaceLoad, DuplicateAcrossYmlAndYaml) {
    const fs::path dir = kFixtures / "broken/duplicate_agent/agents";
    std::vector<fs::path> listed;  // the loader meets the files in listing order
    // The standard leaves the order of a directory listing unspecified, so which file counts as
    // first is taken from the disk instead of being written into the test.
    for (const auto& e : fs::directory_iterator(dir)) listed.push_back(dir / e.path().filename());
    ASSERT_EQ(listed.size(), 2u);

    auto ws = Workspace::load(kFixtures / "broken/duplicate_agent");
    ASSERT_FALSE(ws);
    const auto* d = ws.error().get<ConfigError::Duplicate>();
    ASSERT_NE(d, nullptr) << ws.error().message();
    EXPECT_EQ(d->first_file, listed[0]);
    EXPECT_EQ(d->second_file, listed[1]);
    EXPECT_EQ(ws.error().message(), "duplicate agent name `writer`: defined in both " + listed[0].string() +
                                        " and " + listed[1].string());

    // Different kinds have their own maps: the same name is no duplicate.
    TempProject p({{"project.yml", "name: x\n"},
                   {"agents/w.yml", "name: writer\n"},
                   {"pipelines/w.yml", "name: writer\nsteps:\n"},
                   {"tools/w.yaml",
                    "name: writer\ndescription: d\nparameters: ~\nimplementation: {kind: shell, "
                    "command_template: x}\n"}});
    // The load also shows that `steps:` without a value and `parameters: ~` are accepted.
    EXPECT_TRUE(Workspace::load(p.root()));
}

TEST(WorkspaceLoad, DirectoriesAndFiles) {
    // No subdirectories, or `agents` as a plain file: empty maps.
    TempProject bare({{"project.yml", "name: bare\n"}, {"agents", "not a directory"}});
    auto ws = Workspace::load(bare.root());
    ASSERT_TRUE(ws) << ws.error().message();
    EXPECT_TRUE(ws->agents.empty() && ws->pipelines.empty() && ws->tools.empty());

    // A missing project.yml and one that is not UTF-8 are read failures.
    TempProject empty{};
    // The empty braces pass an empty file list, so the directory exists and only project.yml is
    // absent.
    auto missing = Workspace::load(empty.root());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "failed to read config file: " + (empty.root() / "project.yml").string());
    // The byte 0xff cannot occur in UTF-8. The file is now present in the same directory, so this
    // failure is about its content, not its absence.
    empty.write("project.yml", "name: \xff\n");
    auto binary = Workspace::load(empty.root());
    ASSERT_FALSE(binary);
    EXPECT_TRUE(binary.error().is<ConfigError::Read>());

    // A directory named like a YAML file fails when it is read.
    TempProject subdir({{"project.yml", "name: x\n"}});
    fs::create_directories(subdir.root() / "tools/nested.yml");
    auto nested = Workspace::load(subdir.root());
    ASSERT_FALSE(nested);
    ASSERT_TRUE(nested.error().is<ConfigError::Read>());
    // The path in the error points at the directory entry itself, so the user can see which one to
    // rename.
    EXPECT_EQ(nested.error().get<ConfigError::Read>()->path, subdir.root() / "tools/nested.yml");

    // An empty pipeline file and one with two documents fail as that file's YAML error.
    for (const char* text : {"", "name: a\nsteps:\n---\nname: b\nsteps:\n"}) {
        TempProject p({{"project.yml", "name: x\n"}, {"pipelines/p.yml", text}});
        auto r = Workspace::load(p.root());
        ASSERT_FALSE(r);
        ASSERT_TRUE(r.error().is<ConfigError::Yaml>());
        // An empty `steps:` loads elsewhere in these tests, so the second text fails because of
        // its `---` and not because of the missing steps.
        EXPECT_EQ(r.error().message(), "invalid YAML in " + (p.root() / "pipelines/p.yml").string());
    }
}

TEST(WorkspaceLoad, YamlErrorCarriesSourceAndOffset) {
    // The CRLF line ends matter: the first line takes 9 bytes and "tools: " another 7, which puts
    // the 5 at offset 16. A reader that folded "\r\n" into one character before counting would
    // report 15.
    const std::string text = "name: a\r\ntools: 5\r\n";
    TempProject p({{"project.yml", "name: x\n"}, {"agents/a.yml", text}});
    auto r = Workspace::load(p.root());
    ASSERT_FALSE(r);
    const auto* y = r.error().get<ConfigError::Yaml>();
    ASSERT_NE(y, nullptr) << r.error().message();
    EXPECT_EQ(y->path, p.root() / "agents/a.yml");
    // Checked first because the lines below read through the pointer. The source has to hold the
    // file's text unchanged, or the span would point at the wrong place in it.
    ASSERT_NE(y->source, nullptr);
    EXPECT_EQ(y->source->text, text);
    EXPECT_EQ(y->source->name, (p.root() / "agents/a.yml").string());
    // The span covers just the value `5`, not the key or the line.
    EXPECT_EQ(y->span.length, 1u);
    EXPECT_EQ(y->span.offset, text.find('5')) << y->message;
}

TEST(WorkspaceLoad, ProjectFileTemplates) {
    ::setenv("VELK_WS_TEST_KEY", "secret-value", 1);
    // Shared by the first two blocks, so the only difference between them is the description line
    // that cannot be resolved.
    const std::string llm = "llm:\n  provider: openai\n  model: m\n  api_key: ${env.VELK_WS_TEST_KEY}\n";
    {
        TempProject p({{"project.yml", "name: x\n" + llm}});
        auto ws = Workspace::load(p.root());
        ASSERT_TRUE(ws) << ws.error().message();
        EXPECT_EQ(ws->project.llm->api_key, "secret-value");
    }
    {
        // One placeholder that cannot resolve here keeps every placeholder as written.
        TempProject p({{"project.yml", "name: x\ndescription: ${project.name}\n" + llm}});
        // project.yml is what defines the project's name, so `${project.name}` has no value while
        // that file is being read. The load still succeeds, and the key keeps its placeholder
        // although the variable is set.
        auto ws = Workspace::load(p.root());
        ASSERT_TRUE(ws) << ws.error().message();
        EXPECT_EQ(ws->project.llm->api_key, "${env.VELK_WS_TEST_KEY}");
    }
    ::unsetenv("VELK_WS_TEST_KEY");
    {
        // ${project.version} without a version fails the file that uses it.
        TempProject p({{"project.yml", "name: x\n"}, {"agents/a.yml", "name: a\nmodel: ${project.version}\n"}});
        // Other files are stricter than project.yml: here a placeholder without a value stops the
        // load.
        auto ws = Workspace::load(p.root());
        ASSERT_FALSE(ws);
        EXPECT_EQ(ws.error().message(),
                  "unresolved template variable `${project.version}` in " + (p.root() / "agents/a.yml").string());
    }
}

TEST(WorkspaceLoad, ShellToolsKeepADisplayFormWithoutEnvironmentValues) {
    ::setenv("VELK_WS_TOOL_SECRET", "tok-123", 1);
    // The template is placed between double quotes in the YAML, so the text passed in must not
    // contain any itself. The "odd" tool is written out by hand because its template has to stand
    // unquoted inside a flow mapping.
    auto tool = [](const std::string& name, const std::string& tmpl) {
        return "name: " + name + "\ndescription: d\nparameters: {}\nimplementation:\n  kind: shell\n"
               "  command_template: \"" + tmpl + "\"\n";
    };
    TempProject p({{"project.yml", "name: x\nvariables:\n  who: me\n"},
                   {"tools/secret.yml", tool("secret", "test -n '${env.VELK_WS_TOOL_SECRET}' && echo ${who} ${args.m}")},
                   {"tools/plain.yml", tool("plain", "echo ${who} ${args.m}")},
                   {"tools/odd.yml", "name: odd\ndescription: d\nparameters: {}\n"
                                     "implementation: {kind: shell, command_template: echo ${env.VELK_WS_TOOL_SECRET}}\n"}});
    auto ws = Workspace::load(p.root());
    ASSERT_TRUE(ws) << ws.error().message();
    const auto* secret = ws->tools.at("secret").implementation.shell();
    // The form that is run: the environment value and the project variable are filled in, and
    // `${args.m}` waits for the call.
    EXPECT_EQ(secret->command_template, "test -n 'tok-123' && echo me ${args.m}");
    // Only the environment value is held back. The project variable is replaced here too, so the
    // two forms differ in a single place.
    EXPECT_EQ(secret->display_template, "test -n '${env.VELK_WS_TOOL_SECRET}' && echo me ${args.m}");
    EXPECT_EQ(secret->shown_template(), *secret->display_template);
    const auto* plain = ws->tools.at("plain").implementation.shell();
    // Without an environment placeholder there is nothing to hide, so no second form is stored and
    // shown_template falls back to the command itself.
    EXPECT_EQ(plain->display_template, std::nullopt);
    EXPECT_EQ(plain->shown_template(), "echo me ${args.m}");
    // Where the placeholder text itself would not read (inside a flow
    // mapping), the whole command is hidden.
    const auto* odd = ws->tools.at("odd").implementation.shell();
    // Hiding concerns the display alone; the command that runs still carries the real value.
    EXPECT_EQ(odd->command_template, "echo tok-123");
    ASSERT_TRUE(odd->display_template.has_value());
    EXPECT_EQ(*odd->display_template, "[command of tool 'odd' not shown: it holds environment values]");
    ::unsetenv("VELK_WS_TOOL_SECRET");
}

TEST(WorkspaceLoad, NotesEveryEnvironmentVariableItsFilesName) {
    // Set or not, and whether project.yml is substituted or read raw.
    TempProject p({{"project.yml", "name: x\ndescription: ${project.name}\nllm: {provider: openai, model: m, "
                                   "api_key: \"${env.VELK_WS_UNSET_KEY}\"}\n"},
                   {"agents/a.yml", "name: a\n# ${env.VELK_WS_COMMENTED}\nsystem_prompt: ${env.HOME}\n"},
                   {"pipelines/p.yml", "name: p\nsteps:\n  - id: s\n    agent: a\n    task: ${env.HOME}\n"},
                   {"tools/t.yml", "name: t\ndescription: d\nparameters: {}\nimplementation:\n  kind: shell\n"
                                   "  command_template: \"echo ${env.VELK_WS_TOOL}\"\n"}});
    ::setenv("VELK_WS_TOOL", "v", 1);
    // VELK_WS_TOOL is set just for this call, while HOME is taken from the environment the tests
    // run in. The references are read after the variable is gone again, so they rest on what the
    // load noted.
    auto ws = Workspace::load(p.root());
    ::unsetenv("VELK_WS_TOOL");
    ASSERT_TRUE(ws) << ws.error().message();
    std::vector<std::string> seen;
    // Paths are made relative because the temporary root has a different name on every run.
    for (const EnvReference& r : ws->env_references)
        seen.push_back(r.name + " " + r.file.lexically_relative(p.root()).string() + " " + r.field);
    // The project file comes first, then agents, pipelines and tools. HOME appears once for each
    // place that names it, and the variable inside a YAML comment does not appear at all.
    EXPECT_EQ(seen, (std::vector<std::string>{"VELK_WS_UNSET_KEY project.yml llm.api_key",
                                              "HOME agents/a.yml system_prompt", "HOME pipelines/p.yml steps[0].task",
                                              "VELK_WS_TOOL tools/t.yml implementation.command_template"}));
    // The set drops HOME, though it is referenced twice, and keeps the other two, one of which was
    // never set.
    EXPECT_EQ(secret_env_names(ws->env_references), (std::set<std::string>{"VELK_WS_TOOL", "VELK_WS_UNSET_KEY"}));
}

// A line of 200,000 placeholders in project.yml and in an agent file loads
// (the scans of placeholders and of their places are linear), every one
// substituted and noted.
TEST(WorkspaceLoad, ALineOfManyPlaceholdersLoads) {
    // Each placeholder is 19 bytes, so the line is 3.8 million bytes long. A scan that started
    // again from the beginning of the line for each one would pass about 20 billion placeholders
    // in total, and the test would seem to hang.
    constexpr std::size_t kCount = 200'000;
    std::string line;
    for (std::size_t i = 0; i < kCount; ++i) line += "${env.VELK_WS_MANY}";
    TempProject p({{"project.yml", "name: x\nvariables:\n  big: \"" + line + "\"\n"},
                   {"agents/a.yml", "name: a\nsystem_prompt: \"" + line + "\"\n"}});
    ::setenv("VELK_WS_MANY", "v", 1);
    auto ws = Workspace::load(p.root());
    ::unsetenv("VELK_WS_MANY");
    ASSERT_TRUE(ws) << ws.error().message();
    // Each placeholder becomes a single `v`, so the length of the result shows that none was
    // skipped or replaced twice.
    EXPECT_EQ(ws->project.variables.at("big"), std::string(kCount, 'v'));
    EXPECT_EQ(ws->agents.at("a").system_prompt, std::string(kCount, 'v'));
    // Both files hold the full line, and the same name is noted once per occurrence. The last
    // entry belongs to the agent file, which is read after project.yml.
    EXPECT_EQ(ws->env_references.size(), 2 * kCount);
    EXPECT_EQ(ws->env_references.back().field, "system_prompt");
}

// A project.yml read as written: a value that its unset variable left
// unreadable is said as that variable, with the value's field.
TEST(WorkspaceLoad, UnsetVariablesNameTheValuesTheyLeftUnreadable) {
    ::unsetenv("VELK_WS_UNSET");
    ::unsetenv("VELK_WS_DB");
    ::setenv("VELK_WS_SET", "7", 1);
    struct Case {
        std::string project;
        std::string message;  // after "<path>: " ("" : the load succeeds)
    };
    // The second row fails on max_iterations, whose variable is set, yet the message names the
    // unset one, since that is what kept the file from being filled in. In the third row `many` is
    // wrong by itself, so the unset variable next to it is not mentioned.
    const Case cases[] = {
        {"defaults:\n  max_iterations: ${env.VELK_WS_UNSET}\n",
         "environment variable VELK_WS_UNSET is not set (defaults.max_iterations)"},
        // Set, but kept as written because another placeholder is unset.
        {"defaults:\n  max_iterations: ${env.VELK_WS_SET}\nllm:\n  provider: openai\n  model: m\n"
         "  api_key: ${env.VELK_WS_UNSET}\n",
         "environment variable VELK_WS_UNSET is not set (llm.api_key); project.yml keeps every placeholder as "
         "written when one of them does not resolve"},
        // A value without a placeholder keeps its own error.
        {"defaults:\n  max_iterations: many\n  timeout_secs: ${env.VELK_WS_UNSET}\n", ""},
    };
    for (const auto& c : cases) {
        TempProject p({{"project.yml", "name: x\n" + c.project}});
        auto ws = Workspace::load(p.root());
        ASSERT_FALSE(ws) << c.project;
        const std::string path = (p.root() / "project.yml").string();
        // Each row expects the load to fail. A row with no message of its own expects the general
        // YAML error for project.yml.
        EXPECT_EQ(ws.error().message(), c.message.empty() ? "invalid YAML in " + path : path + ": " + c.message)
            << c.project;
    }
    // The store setting, read later, is said the same way.
    TempProject p({{"project.yml", "name: x\nstore: ${env.VELK_WS_DB}\n"}});
    auto ws = Workspace::load(p.root());
    // Any text is a readable value for `store`, so the load passes with the placeholder still in
    // it. It is refused only when store_backend looks at it, and that message carries no path.
    ASSERT_TRUE(ws) << ws.error().message();
    auto store = store_backend(ws->project, p.root());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "environment variable VELK_WS_DB is not set (store)");
    ::unsetenv("VELK_WS_SET");
}

// A project.yml whose placeholders were all replaced: a value that a
// variable set but empty left unreadable is said as that variable; an
// empty variable elsewhere does not take the blame for another value.
TEST(WorkspaceLoad, EmptyVariablesNameTheValuesTheyLeftUnreadable) {
    ::setenv("VELK_WS_EMPTY", "", 1);
    ::setenv("VELK_WS_EMPTY2", "", 1);
    struct Case {
        std::string project;
        std::string message;  // after "<path>: " ("" : the reader's own error)
    };
    // An empty variable does resolve, so the placeholder is replaced and the number is left
    // without a value. Two such values are both reported, joined by "; ", here in the order they
    // have in the file. In the third row the empty key is still a readable string, so only `many`
    // fails and the reader's own error stays.
    const Case cases[] = {
        {"defaults:\n  max_iterations: ${env.VELK_WS_EMPTY}\n",
         "environment variable VELK_WS_EMPTY is empty (defaults.max_iterations)"},
        {"defaults:\n  timeout_secs: ${env.VELK_WS_EMPTY2}\n  max_iterations: ${env.VELK_WS_EMPTY}\n",
         "environment variable VELK_WS_EMPTY2 is empty (defaults.timeout_secs); "
         "environment variable VELK_WS_EMPTY is empty (defaults.max_iterations)"},
        {"llm:\n  provider: openai\n  model: m\n  api_key: \"${env.VELK_WS_EMPTY}\"\n"
         "defaults:\n  max_iterations: many\n", ""},
    };
    for (const auto& c : cases) {
        TempProject p({{"project.yml", "name: x\n" + c.project}});
        auto ws = Workspace::load(p.root());
        ASSERT_FALSE(ws) << c.project;
        const std::string path = (p.root() / "project.yml").string();
        EXPECT_EQ(ws.error().message(), c.message.empty() ? "invalid YAML in " + path : path + ": " + c.message)
            << c.project;
    }
    ::unsetenv("VELK_WS_EMPTY");
    ::unsetenv("VELK_WS_EMPTY2");
}

TEST(WorkspaceLoad, TemplateVars) {
    ProjectConfig project;
    project.name = "demo";
    // The "project.name" variable is there to be overruled by the real name. Comparing the whole
    // map also shows that no "project.version" entry is made while the project has no version.
    project.variables = {{"project.name", "shadowed"}, {"model", "m1"}};
    EXPECT_EQ(template_vars(project), (TemplateVars{{"model", "m1"}, {"project.name", "demo"}}));
    project.version = "1.0";
    EXPECT_EQ(template_vars(project).at("project.version"), "1.0");
}

TEST(WorkspaceLoad, StoreBackend) {
    // A relative root keeps the expected paths short and makes it visible when a path was joined
    // to it.
    const fs::path root = "proj";
    struct Case {
        std::optional<std::string> store;
        std::optional<events::StoreBackend> want;  // nullopt: UnsupportedStore
    };
    // Space around the value is dropped, and an unset or blank store means the default database
    // file. A relative path goes under the root and an absolute one replaces it, while `sqlite:`
    // alone leaves just "proj/". The scheme has to match exactly: `SQLITE` and `sqlite3` are
    // refused.
    const Case cases[] = {
        {std::nullopt, events::StoreBackend::sqlite("proj/.velk/events.db")},
        {"", events::StoreBackend::sqlite("proj/.velk/events.db")},
        {" sqlite\n", events::StoreBackend::sqlite("proj/.velk/events.db")},
        {"  sqlite:data/ev.db ", events::StoreBackend::sqlite("proj/data/ev.db")},
        {"sqlite:/var/ev.db", events::StoreBackend::sqlite("/var/ev.db")},
        {"sqlite:", events::StoreBackend::sqlite("proj/")},
        {" postgres://u:pw@h/db ", events::StoreBackend::postgres("postgres://u:pw@h/db")},
        {"postgresql://h/db", events::StoreBackend::postgres("postgresql://h/db")},
        {"sqlite3", std::nullopt},
        {"SQLITE", std::nullopt},
        {"mysql://h/db", std::nullopt},
    };
    for (const auto& c : cases) {
        ProjectConfig project;
        project.store = c.store;
        auto got = store_backend(project, root);
        if (c.want) {
            ASSERT_TRUE(got) << c.store.value_or("<unset>");
            EXPECT_EQ(*got, *c.want) << c.store.value_or("<unset>");
            if (got->is_sqlite()) {
                // Path equality goes element by element, so "proj//x" and "proj/x" count as equal.
                // Comparing the strings pins down the separators as well.
                EXPECT_EQ(got->path().string(), c.want->path().string());
            }
        } else {
            // Rows that expect a refusal must have a store set, because it is dereferenced here
            // and below.
            ASSERT_FALSE(got) << *c.store;
            // The refused values in the table have no space around them, so they are compared as
            // they stand.
            const std::string trimmed = *c.store;
            EXPECT_EQ(got.error().message(), "unsupported store URL `" + trimmed + "` in project.yml");
        }
    }
    // An SQLite URI is refused, naming the forms that are read, not taken
    // as a path under the root (a folder "file:").
    for (const std::string uri : {"sqlite:file:/abs/ev.db", " sqlite:file:ev.db?mode=memory ", "sqlite:file:", "sqlite:FILE:/abs/ev.db"}) {
        ProjectConfig project;
        project.store = uri;
        auto got = store_backend(project, root);
        ASSERT_FALSE(got) << uri;
        // The message quotes the value without its outer space, which the second URI tests. The
        // last one shows that `file:` is recognised in capitals too.
        EXPECT_EQ(got.error().message(),
                  "unsupported store URL `" + std::string(core::trim_unicode_space(uri)) +
                      "` in project.yml: an SQLite URI (file:…) is not read here; write sqlite:<path>, the path "
                      "absolute or relative to the project root");
    }
}

TEST(ExecutionPlanTest, BuildFromPipeline) {
    // The steps are written in reverse, and c stands before b, so the expected levels can come
    // only from the dependencies and the sorting by id.
    auto diamond = ExecutionPlan::build(pipeline(
        "name: d\nsteps:\n"
        "  - {id: d, tool: read_file, depends_on: [b, c]}\n"
        "  - {id: c, tool: read_file, depends_on: [a]}\n"
        "  - {id: b, tool: read_file, depends_on: [a]}\n"
        "  - {id: a, tool: read_file}\n"));
    ASSERT_TRUE(diamond);
    EXPECT_EQ(diamond->levels, (std::vector<std::vector<std::string>>{{"a"}, {"b", "c"}, {"d"}}));

    auto none = ExecutionPlan::build(pipeline("name: e\nsteps:\n"));
    // A pipeline without steps is no error: its plan simply has no levels.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->levels.empty());

    auto cyclic = ExecutionPlan::build(pipeline(
        "name: loop\nsteps:\n"
        "  - {id: a, tool: read_file, depends_on: [b]}\n"
        "  - {id: b, tool: read_file, depends_on: [a]}\n"
        "  - {id: c, tool: read_file, depends_on: [a]}\n"));
    ASSERT_FALSE(cyclic);
    const auto* cycle = cyclic.error().get<ConfigError::Cycle>();
    ASSERT_NE(cycle, nullptr);
    EXPECT_EQ(cycle->pipeline, "loop");
    auto steps = cycle->steps;
    std::sort(steps.begin(), steps.end());
    // The error from build lists each step that could not be placed. That includes c, which
    // depends on the cycle without being part of it, so this list is not a path to follow. It is
    // sorted here because its order is left open.
    EXPECT_EQ(steps, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Validation, StepOutputReferences) {
    struct Case {
        const char* args;
        std::vector<std::string> refs;
    };
    // Repeated references are kept once, in the order first seen, and an id may contain dots. An
    // empty id, a space before the brace, another field than `output` or a missing brace makes it
    // no reference. Keys of a mapping are searched like its values, and lists at any depth, but a
    // value with a custom tag is passed over.
    const Case cases[] = {
        {"\"${steps.a.output}\"", {"a"}},
        {"\"${steps.a.output} ${steps.b.output} ${steps.a.output}\"", {"a", "b"}},
        {"\"${steps.a.b.output}\"", {"a.b"}},
        {"\"${steps.x.output }\"", {}},
        {"\"${steps..output}\"", {}},
        {"\"${steps.x.result} ${steps.y.output}\"", {"y"}},
        {"\"${steps.x.output\"", {}},
        {"{\"${steps.k.output}\": \"${steps.v.output}\"}", {"k", "v"}},
        {"[1, true, ~, [\"${steps.n.output}\"]]", {"n"}},
        {"!custom \"${steps.t.output}\"", {}},
        {"42", {}},
    };
    for (const auto& c : cases) {
        auto v = parse_yaml(c.args);
        ASSERT_TRUE(v) << c.args;
        // A new vector for each case, since the collector adds to the one it is given.
        std::vector<std::string> refs;
        collect_step_output_refs(*v, refs);
        EXPECT_EQ(refs, c.refs) << c.args;
    }
}

TEST(Validation, PipelineRules) {
    AgentMap agents;
    agents["writer"] = AgentConfig{.name = "writer"};
    // The first set holds names of tools, the second names of servers: `mcp__fs__read` is accepted
    // because `fs` is declared, without a check that the server has a `read` tool.
    const KnownToolSources sources{{"lookup"}, {"fs"}};
    struct Case {
        const char* what;
        const char* yaml;
        std::string error;  // empty: passes
    };
    // Several rows break more than one rule, to fix which error is reported. With the repeated id
    // b, the unknown tool `ghost` and the loop between a and b go unmentioned. Where `f` is
    // unknown both in args and in depends_on, the args are reported. A bad step is reported before
    // a bad output.
    const Case cases[] = {
        {"own id in args", "steps:\n  - {id: s, tool: lookup, args: \"${steps.s.output}\"}\n", ""},
        {"agent task is not searched", "steps:\n  - {id: s, agent: writer, task: \"${steps.x.output}\"}\n", ""},
        {"mcp tool of a declared server", "steps:\n  - {id: s, tool: mcp__fs__read}\n", ""},
        {"reference check before depends_on check",
         "steps:\n  - {id: s, tool: lookup, args: \"${steps.f.output}\", depends_on: [f]}\n",
         "validation error in pipelines/p.yml: tool step `s` references unknown step `${steps.f.output}`"},
        {"a repeated id is refused before the steps are checked",
         "steps:\n  - {id: a, tool: lookup, depends_on: [b]}\n  - {id: b, tool: lookup}\n"
         "  - {id: b, tool: ghost, depends_on: [a]}\n",
         "validation error in pipelines/p.yml: step id `b` is given to more than one step"},
        {"output checked after every step",
         "steps:\n  - {id: a, tool: lookup}\n  - {id: b, tool: lookup, depends_on: [zz]}\noutput: {step: none}\n",
         "validation error in pipelines/p.yml: step `b` depends on unknown step `zz`"},
        {"self dependency", "steps:\n  - {id: a, tool: lookup, depends_on: [a]}\n",
         "cycle detected in pipeline `p` steps: a"},
        {"empty agent name", "steps:\n  - {id: a, agent: \"\", task: t}\n",
         "validation error in pipelines/p.yml: step `a` references unknown agent ``"},
    };
    for (const auto& c : cases) {
        PipelineMap pipelines;
        // The name is put in front of each text, matching the key. Messages speak of
        // pipelines/p.yml although there is no such file, because validate works on the maps
        // alone.
        pipelines["p"] = pipeline(std::string("name: p\n") + c.yaml);
        auto r = Workspace::validate(agents, pipelines, sources);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().message());
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().message(), c.error) << c.what;
        }
    }

    // With no agents the hint is left blank after its colon.
    PipelineMap pipelines;
    pipelines["p"] = pipeline("name: p\nsteps:\n  - {id: a, agent: ghost, task: t}\n");
    auto r = Workspace::validate({}, pipelines, sources);
    // The ASSERT has to come first, as the hint is then read through a pointer that is set only
    // for a validation error.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().get<ConfigError::Validation>()->hint, "available agents: ");
}

}  // namespace
}  // namespace velk::config
