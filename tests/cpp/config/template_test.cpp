// `${...}` substitution in configuration text.
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/template.hpp"

namespace velk::config {
namespace {

// Runs substitution on small texts and checks either the result or the first name that could not
// be resolved. The fixture prepares environment variables and a default variable map, and sub
// folds both outcomes into one string by putting "!" before an unresolved name. Each test then
// compares plain pairs of input and expected text.
class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELK_T_SET", "value", 1);
    ::setenv("VELK_T_EMPTY", "", 1);
    ::setenv("VELK_T_BAD", "\xff\xfe", 1);
    ::unsetenv("VELK_T_UNSET");
  }
  void TearDown() override {
    ::unsetenv("VELK_T_SET");
    ::unsetenv("VELK_T_EMPTY");
    ::unsetenv("VELK_T_BAD");
  }
  // The last two entries are probes. The empty name lets `${ }` resolve once its blanks are
  // trimmed, and `inputs.x` has a value that must not appear, since such names are left in place.
  TemplateVars vars_{{"project.name", "demo"}, {"region", "eu"}, {"", "blank"}, {"inputs.x", "never"}};

  // The substituted text, or "!" followed by the unresolved name.
  std::string sub(std::string_view text, const TemplateVars* vars = nullptr) {
    auto r = substitute_templates(text, vars ? *vars : vars_, "agents/a.yml");
    if (r) return *r;
    const auto* u = r.error().get<ConfigError::UnresolvedTemplate>();
    EXPECT_NE(u, nullptr);
    EXPECT_EQ(u->file, "agents/a.yml");
    return "!" + u->name;
  }
};

TEST_F(Templates, Substitution) {
  // `${}` is left as it is, but `${ }` is a lookup. A line whose first non-blank character is `#`
  // is copied untouched, even in a block scalar, while a comment after a value is substituted.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"plain text $ { } {}", "plain text $ { } {}"},
      {"a: ${project.name}-${region}", "a: demo-eu"},
      {"k: ${env.VELK_T_SET}", "k: value"},
      {"k: ${  env.VELK_T_SET\t}", "k: value"},
      {"k: '${env.VELK_T_EMPTY}'", "k: ''"},
      {"k: ${}", "k: ${}"},
      {"k: ${ }", "k: blank"},
      {"k: $${region}", "k: $eu"},
      {"t: ${inputs.x} ${ args.q } ${steps.a.output} ${steps.}", "t: ${inputs.x} ${ args.q } ${steps.a.output} ${steps.}"},
      {"# ${env.VELK_T_UNSET} ${nope}\n  # ${also}\nk: 1", "# ${env.VELK_T_UNSET} ${nope}\n  # ${also}\nk: 1"},
      {"p: |\n  # ${nope}\n  ${region}\n", "p: |\n  # ${nope}\n  eu\n"},
      {"a: 1\r\n  # ${nope}\r\nb: ${region}\r\n", "a: 1\r\n  # ${nope}\r\nb: eu\r\n"},
      {"k: ${region} ${unterminated", "k: eu ${unterminated"},
      {"k: ${region} # ${region}", "k: eu # eu"},
      {"a: ${region}${region}\n \t# ${nope} ${nope}\n${region}\n#${nope}", "a: eueu\n \t# ${nope} ${nope}\neu\n#${nope}"},
      {"v: ${env.VELK_T_SET}", "v: value"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sub(in), out) << in;
  // Values are not expanded again.
  TemplateVars v{{"a", "${b}"}, {"b", "x"}};
  EXPECT_EQ(sub("${a}", &v), "${b}");
}

TEST_F(Templates, UnresolvedNamesTheFirstInTheText) {
  // A name runs to the first `}`, even across a line break, so `${a ${b}}` asks for `a ${b`. An
  // environment value that is not valid UTF-8 counts as unresolved.
  const std::pair<const char*, const char*> cases[] = {
      {"k: ${env.VELK_T_UNSET}", "!env.VELK_T_UNSET"},
      {"k: ${env.VELK_T_BAD}", "!env.VELK_T_BAD"},
      {"k: ${env.}", "!env."},
      {"k: ${later} ${first_missing}", "!later"},
      {"a: ${b}\nc: ${d}\ne: ${b}", "!b"},
      {"k: 1 # ${trailing_comment}", "!trailing_comment"},
      {"k: ${a ${b}}", "!a ${b"},
      {"k: ${open\nmore: }", "!open\nmore:"},
      {"k: ${Region}", "!Region"},
      {"k: ${project.version}", "!project.version"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sub(in), out) << in;
  TemplateVars none;
  EXPECT_EQ(sub("name: x\nk: ${project.name}", &none), "!project.name");
  // Without the fixture's empty name, the blank reference fails, and the reported name is empty.
  EXPECT_EQ(sub("k: ${ \t}", &none), "!");
}

TEST(TemplateError, MessageShowsNameAndFile) {
  ConfigError e(ConfigError::UnresolvedTemplate{"API_KEY", "tools/t.yml"});
  EXPECT_EQ(e.message(), "unresolved template variable `${API_KEY}` in tools/t.yml");
  EXPECT_EQ(ConfigError(ConfigError::UnresolvedTemplate{"", "p.yml"}).message(),
            "unresolved template variable `${}` in p.yml");
}

}  // namespace
}  // namespace velk::config
