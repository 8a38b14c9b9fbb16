/*
 * Checks how a registry turns a YAML section into named plugin objects, and that a section is
 * built whole or refused with one error. Each test registers factories under their type names,
 * then passes parsed entries to build_all, which picks the factory by the entry's type. The built
 * objects share a counter of living instances with the test, which shows whether a refused section
 * left anything behind. Factories must be registered before a section is built, and each type only
 * once.
 */
#include "plugin/registry.hpp"

#include <gtest/gtest.h>

namespace velk::plugin {
namespace {

// Only this constructor raises the counter, so objects are held by pointer: a copy would lower it
// on destruction without ever having raised it.
struct Built {
  std::string name;
  std::string type;
  int* alive;
  Built(std::string n, std::string t, int* a) : name(std::move(n)), type(std::move(t)), alive(a) { ++*alive; }
  ~Built() { --*alive; }
};

// Builds any entry; fails with the entry's `fail` text when it has one.
class Factory : public PluginFactory<Built> {
 public:
  // Neither the type text nor the counter is owned, so both must outlive the factory; the tests
  // pass string literals and a local declared before the registry.
  Factory(std::string_view type, int* alive) : type_(type), alive_(alive) {}
  std::string_view type_name() const override { return type_; }
  std::expected<std::unique_ptr<Built>, std::string> build(const std::string& name,
                                                          const config::YamlValue& entry) const override {
    // The value of `fail` has to be a string, since it is dereferenced unchecked.
    if (auto fail = entry.get("fail")) return std::unexpected(*fail->as_string());
    return std::make_unique<Built>(name, std::string(type_), alive_);
  }

 private:
  std::string_view type_;
  int* alive_;
};

std::vector<config::YamlValue> section(const char* yaml) {
  auto doc = config::parse_yaml(yaml);
  EXPECT_TRUE(doc) << doc.error().display();
  return doc->items();
}

TEST(PluginRegistry, BuildsSectionsOrRefusesThemWhole) {
  struct Case {
    // An entry without a usable name takes its type as its name: `name: 5` gives "cron", and two
    // unnamed cron entries collide. Entries are judged in order and the first error is the one
    // reported, so in the last case the unknown type is never mentioned.
    const char* yaml;
    std::string outcome;  // "name:type ..." or the error
  } cases[] = {
      {"[]", ""},
      {"- {type: cron, name: nightly}\n- {type: stdin}\n- {type: cron, name: 5}\n", "nightly:cron stdin:stdin cron:cron "},
      {"- {type: !custom cron, name: !other tagged}\n", "tagged:cron "},
      {"- {type: cron}\n- {type: cron}\n", "duplicate plugin name 'cron' in section"},
      {"- {type: cron, name: a}\n- {type: stdin, name: a}\n", "duplicate plugin name 'a' in section"},
      {"- cron\n", "plugin entry must be a YAML mapping"},
      {"- [type, cron]\n", "plugin entry must be a YAML mapping"},
      {"- {name: x}\n", "plugin entry is missing the 'type' discriminator"},
      {"- {type: [cron]}\n", "plugin entry 'type' must be a string"},
      {"- {type: 3}\n", "plugin entry 'type' must be a string"},
      {"- {type: webhook, name: w}\n", "unknown plugin type 'webhook'"},
      {"- {type: stdin, name: in, fail: 'missing field `path`'}\n",
       "invalid config for 'in' (type 'stdin'): missing field `path`"},
      {"- {type: cron}\n- bad\n- {type: nope}\n", "plugin entry must be a YAML mapping"},
  };
  int alive = 0;
  PluginRegistry<Built> reg;
  reg.register_factory(std::make_unique<Factory>("cron", &alive));
  reg.register_factory(std::make_unique<Factory>("stdin", &alive));
  for (const auto& c : cases) {
    auto built = reg.build_all(section(c.yaml));
    std::string outcome;
    if (!built) {
      outcome = built.error().display();
    } else {
      for (const auto& [name, obj] : *built) {
        EXPECT_EQ(name, obj->name);
        outcome += name + ":" + obj->type + " ";
      }
    }
    EXPECT_EQ(outcome, c.outcome) << c.yaml;
    // Dropping a successful result must bring the counter to zero. For a refused section, the
    // entries built before the bad one must be gone as well.
    built = {};
    EXPECT_EQ(alive, 0) << "objects of a refused section are dropped";
  }
}

TEST(PluginRegistry, NamesAreCheckedPerSection) {
  int alive = 0;
  PluginRegistry<Built> connectors, outputs;
  connectors.register_factory(std::make_unique<Factory>("cron", &alive));
  outputs.register_factory(std::make_unique<Factory>("stdout", &alive));
  EXPECT_TRUE(connectors.build_all(section("- {type: cron, name: same}\n")));
  EXPECT_TRUE(outputs.build_all(section("- {type: stdout, name: same}\n")));
}

TEST(PluginRegistryDeathTest, RegisteringATypeTwiceStopsTheProgram) {
  int alive = 0;
  PluginRegistry<Built> reg;
  reg.register_factory(std::make_unique<Factory>("cron", &alive));
  // The second registration runs in a child process, so its abort does not end the test run.
  EXPECT_DEATH(reg.register_factory(std::make_unique<Factory>("cron", &alive)), "plugin type 'cron' registered twice");
}

}  // namespace
}  // namespace velk::plugin
