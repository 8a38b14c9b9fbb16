// ConfigError messages and the span of YAML errors.
#include <gtest/gtest.h>

#include "config/error.hpp"

namespace velk::config {
namespace {

// Builds each kind of ConfigError by hand and compares its message word for word, then checks
// where a YAML error's span lands in the text. No file is read: paths, texts and positions are
// literals. Messages leave out some of what the error was given, such as the system error's
// reason, the ReadError's detail and the validation hint.
TEST(ConfigErrorMessages, EachVariant) {
  using E = ConfigError;
  EXPECT_EQ(E::read("/p/project.yml", std::make_error_code(std::errc::no_such_file_or_directory)).message(),
            "failed to read config file: /p/project.yml");
  EXPECT_EQ(E::yaml("agents/a.yml", "x: [", core::ReadError("detail")).message(), "invalid YAML in agents/a.yml");
  EXPECT_EQ(E(E::Validation{"agent `a` references unknown tool `t`", "hint: read_file", "agents/a.yml"}).message(),
            "validation error in agents/a.yml: agent `a` references unknown tool `t`");
  EXPECT_EQ(E(E::Cycle{"p", {"a", "b", "c"}}).message(), "cycle detected in pipeline `p` steps: a -> b -> c");
  EXPECT_EQ(E(E::Cycle{"p", {"a"}}).message(), "cycle detected in pipeline `p` steps: a");
  EXPECT_EQ(E(E::Duplicate{"agent", "w", "agents/a.yml", "agents/b.yml"}).message(),
            "duplicate agent name `w`: defined in both agents/a.yml and agents/b.yml");
  EXPECT_EQ(E(E::UnsupportedStore{"mysql://db"}).message(), "unsupported store URL `mysql://db` in project.yml");
}

TEST(ConfigErrorMessages, StoreUrlPasswordIsHidden) {
  ConfigError e(ConfigError::UnsupportedStore{"mysql://admin:s3cret@db/x"});
  EXPECT_EQ(e.message().find("s3cret"), std::string::npos);
  EXPECT_NE(e.message().find("admin"), std::string::npos);
}

TEST(ConfigErrorSpan, OffsetOfLineStartPlusColumn) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::size_t, std::size_t>> pos;  // 1-based line, byte column
    SourceSpan span;
  };
  const Case cases[] = {
      {"abc", std::pair<std::size_t, std::size_t>{1, 0}, {0, 1}},
      {"ab\ncd\n", std::pair<std::size_t, std::size_t>{2, 1}, {4, 1}},
      {"ab\r\ncd\r\n", std::pair<std::size_t, std::size_t>{2, 1}, {5, 1}},
      {"ab\ncd", std::pair<std::size_t, std::size_t>{9, 0}, {5, 1}},
      {"ab", std::pair<std::size_t, std::size_t>{1, 40}, {2, 1}},
      {"abc", std::nullopt, {0, 1}},
      {"", std::nullopt, {0, 0}},
  };
  for (const auto& c : cases) {
    core::ReadError err("m");
    if (c.pos) err.place(c.pos->first, c.pos->second);
    auto e = ConfigError::yaml("f.yml", c.text, err);
    const auto* y = e.get<ConfigError::Yaml>();
    // Stops the test here when the error holds another variant, since the lines below dereference
    // the pointer.
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->span, c.span) << c.text;
    EXPECT_EQ(y->message, "m");
    EXPECT_EQ(y->source->text, c.text);
    EXPECT_EQ(y->source->name, "f.yml");
  }
}

}  // namespace
}  // namespace velk::config
