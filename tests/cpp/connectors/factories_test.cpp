// Sections of connector and output entries built through the plugin
// registries, then started and wired together over one bus.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/yaml.hpp"
#include "connectors/factories.hpp"
#include "support.hpp"

namespace velk::connectors {
namespace {

using testing::ConnectorFixture;
using testing::eventually;

// Turns a YAML list into the entries that build_all takes, or an empty list if the text does not
// parse.
std::vector<config::YamlValue> section(std::string_view text) {
  auto v = config::parse_yaml(text);
  EXPECT_TRUE(v) << text;
  return v ? v->items() : std::vector<config::YamlValue>{};
}

TEST(ConnectorSections, RegistryErrorsKeepTheFactoryText) {
  plugin::PluginRegistry<Connector> connectors;
  register_connector_factories(connectors);
  plugin::PluginRegistry<OutputSink> outputs;
  register_output_factories(outputs);
  EXPECT_EQ(connectors.size(), 5u);
  EXPECT_EQ(outputs.size(), 3u);

  // Entries without a name take their type as name. That is why the first error says 'cron' twice
  // and why two unnamed cron entries clash even though their schedules differ. The file_read case
  // shows a given name and the type side by side.
  struct Case {
    std::string_view yaml, error;
  } cases[] = {
      {"[{type: cron, every_secs: 0, content: x}]",
       "invalid config for 'cron' (type 'cron'): invalid configuration: every_secs must be > 0"},
      {"[{type: cron, every_secs: 1, content: x}, {type: cron, at: '07:30', content: y}]",
       "duplicate plugin name 'cron' in section"},
      {"[{type: file_read, name: feed}]", "invalid config for 'feed' (type 'file_read'): missing field `path`"},
      {"[{type: stdout, template: x}]", "unknown plugin type 'stdout'"},
  };
  for (const auto& c : cases) {
    auto r = connectors.build_all(section(c.yaml));
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // The template is parsed when the entry is built, so an unclosed expression is refused before
  // any event is sent.
  auto out = outputs.build_all(section("[{type: http_post, name: hook, url: 'http://x/{{ event.kind '}]"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "invalid config for 'hook' (type 'http_post'): url template: unexpected end of template");
}

// A token or secret that protects nothing is refused at build, by its key;
// the value is shown nowhere. `${env.NAME}` stays as written when NAME is
// unset, so that text stands for an unset variable.
TEST(ConnectorSections, SecretsThatProtectNothingAreRefused) {
  plugin::PluginRegistry<Connector> connectors;
  register_connector_factories(connectors);
  // Blank values count as empty too. The last one holds a real tab, because C++ resolves the
  // escape before YAML sees the quotes.
  const std::string values[] = {"'${env.VELK_TEST_UNSET_SECRET}'", "''", "'   '", "'\t'"};
  for (const std::string& value : values) {
    struct Case {
      std::string auth, key;
    } cases[] = {
        {"{type: bearer, token: " + value + "}", "auth.token"},
        {"{type: hmac, header: X-Sig, secret: " + value + "}", "auth.secret"},
    };
    for (const Case& c : cases) {
      auto r = connectors.build_all(
          section("[{type: http_inbound, name: hook, port: 80, auth: " + c.auth + ", extract: {stream_id: $.a, content: $.b}}]"));
      ASSERT_FALSE(r) << c.auth;
      const std::string text = r.error().display();
      // The message names the key within auth, so the entry can be corrected without the value
      // being shown.
      EXPECT_EQ(text, "invalid config for 'hook' (type 'http_inbound'): invalid configuration: " + c.key +
                          " is empty or names an unset environment variable");
      EXPECT_EQ(text.find("VELK_TEST_UNSET_SECRET"), std::string::npos);
    }
  }
  // A real token builds.
  EXPECT_TRUE(connectors.build_all(
      section("[{type: http_inbound, port: 80, auth: {type: bearer, token: s3cret}, extract: {stream_id: $.a, content: $.b}}]")));
}

TEST(ConnectorSections, FileLinesReachAFileThroughTheBus) {
  ConnectorFixture f;
  // mkdtemp replaces the X characters in place and so needs a writable array. The relative paths
  // in both entries resolve against this directory.
  char tmpl[] = "/tmp/velk_sections_XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  f.root = tmpl;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the connector opens it.
  std::ofstream(f.root / "jobs.txt") << "first\nsecond\n";

  plugin::PluginRegistry<Connector> connectors;
  register_connector_factories(connectors);
  plugin::PluginRegistry<OutputSink> outputs;
  register_output_factories(outputs);
  // The same name may stand in both sections.
  auto ins = connectors.build_all(section("[{type: file_read, name: jobs, path: jobs.txt, pipeline: work}]"));
  // The on list limits the output to message events, so other kinds of event cannot add lines to
  // the expected file.
  auto outs = outputs.build_all(section(
      "[{type: file_append, name: jobs, path: out.log, on: [UserMessageReceived],"
      " template: '{{ event.connector }}: {{ event.content }}'}]"));
  ASSERT_TRUE(ins && outs);

  // Outputs subscribe first here, so that nothing published at once is missed.
  auto out_handle = outs->front().second->start(outs->front().first, f.ctx());
  auto in_handle = ins->front().second->start(ins->front().first, f.ctx());
  ASSERT_TRUE(out_handle && in_handle);
  // The output writes on its own task, so the test has to wait for the file. Comparing the whole
  // text also checks the order of the lines and that none is written twice.
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(f.root / "out.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str() == "jobs: first\njobs: second\n";
  }));
  // Only the output is cancelled, since it would go on waiting for events. The file reader has to
  // end by itself once its lines are published.
  out_handle->cancel.request_stop();
  EXPECT_TRUE(out_handle->task.join_for(std::chrono::seconds(5)));
  EXPECT_TRUE(in_handle->task.join_for(std::chrono::seconds(5)));
  // Both tasks were joined above before the directory is removed.
  std::filesystem::remove_all(f.root);
}

}  // namespace
}  // namespace velk::connectors
