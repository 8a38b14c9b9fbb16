/*
 * Builds whole runtimes from small project files in a temporary directory and checks the parts
 * that result: provider, store, plugins, shell pool and the protection of secrets. The simple
 * tests go through the fixture's synchronous `build`; those with connectors, outputs or extra env
 * files write the project themselves and drive the builder directly. Where plugins run in the
 * background, the tests wait on the event store, up to a deadline, before they stop them. A last
 * group checks provider creation alone, without a project.
 */
#include "runtime/mod.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include "core/uuid.hpp"
#include "llm/factory.hpp"
#include "llm/openai.hpp"
#include "runtime/build_async.hpp"
#include "runtime/shutdown.hpp"
#include <sstream>
#include <thread>

namespace velk::runtime {
namespace {

namespace fs = std::filesystem;

// Gives each test a project directory of its own. The random part of its name keeps tests that run
// at the same time apart.
class RuntimeBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velk-rt-" + core::Uuid::new_v4().to_string());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes project.yml, loads it and builds synchronously. Each call replaces the project file,
  // but the other files in the directory stay, so a second call in one test finds what the first
  // one created. A null `provider` leaves the choice to the configuration.
  std::expected<RuntimePtr, std::string> build(const std::string& project_yml,
                                               std::shared_ptr<const llm::LlmProvider> provider = nullptr) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the load reads it.
    std::ofstream(dir_ / "project.yml") << "name: p\n" << project_yml;
    auto ws = config::Workspace::load(dir_);
    EXPECT_TRUE(ws) << ws.error().message();
    RuntimeBuilder b(std::move(*ws), dir_);
    if (provider) b.provider(provider);
    return b.build();
  }
  fs::path dir_;
};

TEST_F(RuntimeBuildTest, ProviderSelectionErrors) {
  const std::string prefix = "failed to create LLM provider: invalid LLM config: ";
  struct Case {
    std::string llm;
    std::string error;
  };
  // A missing section has a message of its own without the common prefix. Provider names are
  // case-sensitive: "OpenAI" is unknown although "openai" is on the list.
  const std::vector<Case> cases = {
      {"", "no 'llm' section in project.yml \xE2\x80\x94 configure a provider to run pipelines"},
      {"llm: {provider: OpenAI, model: m}",
       prefix + "unknown provider `OpenAI` \xE2\x80\x94 expected one of: openai, anthropic, ollama, vllm, together"},
      {"llm: {provider: anthropic, model: m, base_url: 'http://x'}", prefix + "Anthropic provider requires an api_key"},
  };
  for (const auto& c : cases) {
    auto rt = build(c.llm);
    ASSERT_FALSE(rt) << c.llm;
    EXPECT_EQ(rt.error(), c.error);
  }
  // An empty key counts as given; building does not check whether the provider would accept it.
  EXPECT_TRUE(build("llm: {provider: anthropic, model: m, api_key: ''}"));
}

TEST_F(RuntimeBuildTest, GivenProviderWinsAndNothingIsPublished) {
  auto given = std::make_shared<const llm::OpenAiProvider>("http://127.0.0.1:9", std::nullopt, "m");
  // The project has no "llm" section, which fails without a given provider, so success shows that
  // the configuration was not needed.
  auto rt = build("", given);
  ASSERT_TRUE(rt) << rt.error();
  // Compares pointers: the runtime must hold the very object passed in.
  EXPECT_EQ((*rt)->provider, given);
  EXPECT_EQ((*rt)->approval_timeout, std::chrono::seconds(300));
  EXPECT_FALSE((*rt)->approval_channel);
  // The list itself exists even with no plugins configured; it is just empty.
  EXPECT_TRUE((*rt)->plugin_handles->empty());
  EXPECT_FALSE((*rt)->mcp_registry);
  EXPECT_EQ((*rt)->shell_pool->shell_path(), "/bin/bash");
  EXPECT_TRUE((*rt)->shell_reaper.valid());
  // Zero is the value for a store without events, so building must not have written one.
  EXPECT_EQ((*rt)->store->max_global_seq(), 0u);
  // Without a "store" entry the database goes to this place below the project directory.
  EXPECT_TRUE(fs::exists(dir_ / ".velk/events.db"));
}

TEST_F(RuntimeBuildTest, StoreLocations) {
  // The path is relative to the project directory. The "data" directory does not exist beforehand,
  // so opening the store has to create it.
  auto rt = build("store: \"sqlite:data/events.db\"\nllm: {provider: ollama, model: m}\n");
  ASSERT_TRUE(rt) << rt.error();
  EXPECT_TRUE(fs::exists(dir_ / "data/events.db"));

  auto pg = build("store: \"postgres://u:secret@db/x\"\nllm: {provider: ollama, model: m}\n");
  ASSERT_FALSE(pg);
  EXPECT_TRUE(pg.error().starts_with("project.store backend Postgres")) << pg.error();
  // The store URL contains a password, and the error must describe the backend without repeating
  // it.
  EXPECT_EQ(pg.error().find("secret"), std::string::npos) << pg.error();
  EXPECT_TRUE(pg.error().ends_with(
      "requires async open \xE2\x80\x94 call RuntimeBuilder::build_async or inject a pre-built store"));
}

// Both sections are built before anything starts, the outputs subscribe
// before the connectors start, and the handles keep the start order:
// connectors in configuration order, then the outputs.
TEST_F(RuntimeBuildTest, AsyncBuildStartsConnectorsThenOutputsAndTheOutputsMissNothing) {
  // The input has no final line break; the one expected in out.txt comes from the output, which
  // ends each entry with it.
  std::ofstream(dir_ / "in.txt") << "hello";
  // The cron connector is there for the start order. Its interval of 3600 seconds is far longer
  // than the test, so its "tick" does not appear in the expected output.
  std::ofstream(dir_ / "project.yml") << "name: p\nllm: {provider: ollama, model: m}\n"
                                         "connectors:\n"
                                         "  - {type: file_read, name: first, path: in.txt, mode: whole}\n"
                                         "  - {type: cron, name: second, content: tick, every_secs: 3600}\n"
                                         "outputs:\n"
                                         "  - {type: file_append, name: log, path: out.txt,"
                                         " template: '{{ event.content }}', on: [UserMessageReceived]}\n";
  auto ws = config::Workspace::load(dir_);
  ASSERT_TRUE(ws) << ws.error().message();
  auto rt = build_async(RuntimeBuilder(std::move(*ws), dir_));
  ASSERT_TRUE(rt) << rt.error();
  std::vector<std::string> names;
  for (const auto& h : *(*rt)->plugin_handles) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "log"}));
  // The file's message, published while the output had not started yet,
  // reaches it (the shut-down lets it deliver what is queued).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The connector runs in the background, so the test polls for its event, stored under the
  // connector's name. A failed query counts as zero, and the deadline keeps a lost message from
  // hanging the test.
  while ((*rt)->store->count("first", "user_message_received").value_or(0) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Has to come before out.txt is read: the stored event proves that the message was published,
  // not that it was delivered.
  stop_plugins(**rt);
  std::stringstream out;
  out << std::ifstream(dir_ / "out.txt").rdbuf();
  EXPECT_EQ(out.str(), "hello\n");
}

// An output whose delivery is stuck past its grace (opening a pipe that
// nobody reads) makes no progress: shut-down gives up on it and returns.
TEST_F(RuntimeBuildTest, AnOutputToANamedPipeWithoutAReaderFailsItsDeliveryAndStops) {
  std::ofstream(dir_ / "in.txt") << "hello";
  // A blocking open of a pipe for writing waits until someone reads it. No reader ever comes here,
  // so delivery depends on an open that returns at once with an error.
  ASSERT_EQ(::mkfifo((dir_ / "out.fifo").c_str(), 0600), 0);
  std::ofstream(dir_ / "project.yml") << "name: p\nllm: {provider: ollama, model: m}\n"
                                         "connectors:\n"
                                         "  - {type: file_read, name: first, path: in.txt, mode: whole}\n"
                                         "outputs:\n"
                                         "  - {type: file_append, name: log, path: out.fifo,"
                                         " template: '{{ event.content }}', on: [UserMessageReceived]}\n";
  auto ws = config::Workspace::load(dir_);
  ASSERT_TRUE(ws) << ws.error().message();
  auto rt = build_async(RuntimeBuilder(std::move(*ws), dir_));
  ASSERT_TRUE(rt) << rt.error();
  // The open does not wait for a reader: the delivery fails and is recorded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((*rt)->store->count("first", "outbound_failed").value_or(0) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The failure is stored under "first", the source of the message, and not under the output's
  // name "log". Exactly one is expected for the single message.
  EXPECT_EQ((*rt)->store->count("first", "outbound_failed").value_or(0), 1u);
  EXPECT_EQ(stop_plugins(**rt), std::vector<std::string>{});
  // Stopping also clears the list of handles, so no stopped plugin remains in the runtime.
  EXPECT_TRUE((*rt)->plugin_handles->empty());
}

TEST_F(RuntimeBuildTest, TheProjectsSecretsStayOutOfShellsAndFileReads) {
  std::ofstream(dir_ / ".env") << "VELK_RT_KEY=k\n";
  // A hard link is a second name for the same file. It shows that protection in the file tool
  // follows the file and not the spelling of its path.
  fs::create_hard_link(dir_ / ".env", dir_ / "hard");
  fs::create_directories(dir_ / "cwd");
  std::ofstream(dir_ / "cwd" / ".env") << "OTHER=1\n";
  ::setenv("VELK_RT_KEY", "sk-runtime", 1);
  ::setenv("VELK_RT_COMMENT", "shown", 1);
  // The key is referenced in a real setting, the other variable just in a YAML comment. The first
  // must be withheld from shells, while the second stays visible.
  std::ofstream(dir_ / "project.yml") << "name: p\nllm: {provider: openai, model: m, api_key: ${env.VELK_RT_KEY}}\n"
                                         "# ${env.VELK_RT_COMMENT}\n";
  auto ws = config::Workspace::load(dir_);
  ASSERT_TRUE(ws) << ws.error().message();
  RuntimeBuilder b(std::move(*ws), dir_);
  // The detour through ".." must be resolved, as the check below asks for the plain "cwd/.env".
  b.loaded_env_files({dir_ / "cwd" / ".." / "cwd" / ".env"});
  auto rt = b.build();
  ASSERT_TRUE(rt) << rt.error();
  // With "-" and no colon, the shell prints "unset" for a variable that does not exist, but
  // nothing for one that is empty. The key must therefore be removed, not blanked.
  auto shown = (*rt)->shell_pool->execute("s", "echo ${VELK_RT_KEY-unset} $VELK_RT_COMMENT", std::chrono::seconds(10),
                                          dir_.string());
  ::unsetenv("VELK_RT_KEY");
  ::unsetenv("VELK_RT_COMMENT");
  // The variables are cleared before this check because a failed ASSERT leaves the test at once
  // and would hand them on to later tests in the process.
  ASSERT_TRUE(shown) << shown.error().message();
  EXPECT_EQ(shown->stdout_text, "unset shown");
  // The project's own .env is protected without being named; the other loaded one by its path.
  const auto& o = *(*rt)->orchestrator;
  // `judge` decides on the path before anything is read; the executor below makes its own check
  // when the tool runs.
  EXPECT_EQ(o.judge(rezu::ReadFile{".env"}).reason, "Read of protected path: .env");
  EXPECT_EQ(o.judge(rezu::ReadFile{"cwd/.env"}).reason, "Read of protected path: cwd/.env");
  // The executor's file tool knows them too.
  const engine::ToolExecutionContext ctx{dir_.string(), nullptr, "s", core::Uuid::new_v4()};
  EXPECT_EQ((*rt)->executor->execute("read_file", R"({"path": "hard"})", ctx).text,
            "refused to read hard: it is a protected file");
  (*rt)->shell_pool->close_session("s", "workflow_end");
}

TEST(ProviderFactory, DefaultBaseUrls) {
  struct Case {
    std::string provider;
    std::string url;
  };
  for (const auto& c : std::vector<Case>{{"openai", "https://api.openai.com/v1"},
                                         {"ollama", "http://localhost:11434/v1"},
                                         {"vllm", "http://localhost:8000/v1"},
                                         {"together", "https://api.together.xyz/v1"}}) {
    // The second value is the base URL and the last the key. With both absent the default URL
    // applies, and none of these four providers demands a key at creation.
    auto p = llm::make_provider({c.provider, std::nullopt, "m", std::nullopt});
    ASSERT_TRUE(p) << c.provider;
    // The description shows the URL without its path.
    EXPECT_NE((*p)->debug_description().find("\"" + c.url.substr(0, c.url.size() - 2) + "...\""), std::string::npos) << (*p)->debug_description();
  }
  // A given URL replaces the default, and its path "/v1/" is shortened in the same way.
  auto given = llm::make_provider({"ollama", "http://h:1/v1/", "m", std::nullopt});
  EXPECT_NE((*given)->debug_description().find("\"http://h:1/...\""), std::string::npos);
  // Anthropic gets a key here because creation fails without one.
  auto anthropic = llm::make_provider({"anthropic", std::nullopt, "m", "k"});
  ASSERT_TRUE(anthropic);
  EXPECT_NE((*anthropic)->debug_description().find("\"https://api.anthropic.com/...\""), std::string::npos);
}

}  // namespace
}  // namespace velk::runtime
