// Shell templates rendered with values that try to break out, run by real bash.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "policy/command_policy.hpp"
#include "policy/shell_lexer.hpp"

namespace fs = std::filesystem;
using velk::policy::quote_shell_value;
using velk::policy::render_shell_template;
using velk::policy::ShellPlace;

namespace {

// Standard output of `bash -c command` run in `dir`, lines joined by "\n".
std::string run_bash(const std::string& command, const fs::path& dir) {
  velk::core::SpawnOptions opts;
  opts.program = "/bin/bash";
  opts.args = {"--norc", "--noprofile", "-c", command};
  opts.cwd = dir.string();
  // Null stdin gives a command that reads input end of file instead of letting it hang the test.
  // With stderr discarded and the exit status ignored, a broken command shows up only as missing
  // or wrong output.
  opts.stdin_mode = velk::core::Stdio::Null;
  opts.stderr_mode = velk::core::Stdio::Null;
  auto child = velk::core::spawn(opts);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  auto out = (*child)->take_stdout();
  std::string text;
  bool first = true;
  // Newlines go between lines only, so a value with one inside survives: "[a" and "b]" come back
  // as "[a\nb]". A final newline in the output is not reported.
  for (;;) {
    auto r = out->read_line();
    if (r.status != velk::core::ReadStatus::Line) break;
    if (!first) text += '\n';
    text += r.line;
    first = false;
  }
  (*child)->wait();
  return text;
}

// Commands run in "work", one level below a directory this object also owns, so a value such as "x
// >> ../f" that broke out would write where entries() can see it and the destructor can remove it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("velk-template-" + std::to_string(rd())) / "work";
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path.parent_path()); }
  // Counts direct children of both levels. An untouched tree gives 1, the "work" directory itself.
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++n;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path)) ++n;
    return n;
  }
};

}  // namespace

TEST(ShellTemplate, ValuesArriveWhole) {
  TempDir dir;
  const std::vector<std::string> values = {
      "x >> ../f", "$(touch p)", "`touch p`", "'", "*", "a b", "a\nb", "~", "~/x", "3", "true", "-1", "", "\\",
      "\"", "$HOME", "!x", "a'b\"c\\d`e$f", "é ü", "a\tb;c|d&e", "}", "${args.msg}", "--flag=v",
  };
  // Template, and what it prints around the value.
  struct Place {
    // Both strings are empty for the row whose output is not compared with the value.
    std::string tmpl, before, after;
  };
  const std::vector<Place> places = {
      {"printf '[%s]' ${args.msg}", "[", "]"},
      {"printf '[%s]' pre${args.msg}post", "[pre", "post]"},
      {"printf '[%s]' \"${args.msg}\"", "[", "]"},
      {"printf '[%s]' \"in ${args.msg}!\"", "[in ", "!]"},
      {"printf '[%s]' '${args.msg}'", "[", "]"},
      {"printf '[%s]' $'${args.msg}'", "[", "]"},
      {"printf '[%s]' \"$(printf '%s' ${args.msg})x\"", "[", "x]"},
      {"printf '[%s]' \"$(printf '%s' \"${args.msg}\")x\"", "[", "x]"},
      {"printf '[%s]' \"`printf '%s' ${args.msg}`x\"", "[", "x]"},
      {"printf '[%s]' `printf '%s' \"${args.msg}\"|od -An -c|tr -d ' \\n'`", "", ""},
      {"printf '[%s]' ${X:-${args.msg}}", "[", "]"},
  };
  for (const auto& p : places) {
    for (const auto& v : values) {
      const std::string cmd = render_shell_template(p.tmpl, {{"msg", v}});
      // Even an empty value passes here, because the outer printf still prints "[]" when od gives
      // nothing.
      if (p.before.empty()) {
        // The od line only checks that the command ran as one and created nothing.
        EXPECT_FALSE(run_bash(cmd, dir.path).empty()) << cmd;
      } else {
        // For "in ${args.msg}!" and the value "a b" this expects "[in a b!]". A value split into
        // two words would make printf reuse its format and print two brackets.
        EXPECT_EQ(run_bash(cmd, dir.path), p.before + v + p.after) << p.tmpl << " with «" << v << "»: " << cmd;
      }
    }
  }
  // No value created a file, here or above.
  EXPECT_EQ(dir.entries(), 1u);
}

TEST(ShellTemplate, CommentsAndUnknownPlaceholders) {
  TempDir dir;
  const std::string cmd =
      render_shell_template("printf '[%s]' ${args.a} # note ${args.msg}\nprintf '<%s>' ${args.other}",
                            {{"a", "ok"}, {"msg", "x\ntouch p"}});
  // The newline in msg becomes a space; kept as it is, it would end the comment and make "touch p"
  // a command. A placeholder with no argument stays as written.
  EXPECT_EQ(cmd, "printf '[%s]' ok # note x touch p\nprintf '<%s>' ${args.other}");
  // Values are not searched for placeholders of later arguments.
  EXPECT_EQ(render_shell_template("echo ${args.a} ${args.b}", {{"a", "${args.b}"}, {"b", "2"}}),
            "echo '${args.b}' 2");
  EXPECT_EQ(dir.entries(), 1u);
}

TEST(ShellTemplate, SafeValuesAreBareAndOthersOneWord) {
  EXPECT_EQ(render_shell_template("echo ${args.n} ${args.b} ${args.p}",
                                  {{"n", "3"}, {"b", "true"}, {"p", "a/b-c_d.e:f=g@h%i+j,k"}}),
            "echo 3 true a/b-c_d.e:f=g@h%i+j,k");
  EXPECT_EQ(quote_shell_value("a b", ShellPlace::Word), "'a b'");
  // Single quotes cannot hold a single quote, so the string is closed, \' added, and the string
  // reopened: 'it' \' 's' joined into one word.
  EXPECT_EQ(quote_shell_value("it's", ShellPlace::Word), "'it'\\''s'");
  // Without the quotes an empty value would vanish from the argument list.
  EXPECT_EQ(quote_shell_value("", ShellPlace::Word), "''");
  EXPECT_EQ(quote_shell_value("~", ShellPlace::Word), "'~'");
  // The template's own double quotes surround this result, so the first " closes them and the last
  // reopens them: "in ${args.msg}!" becomes "in "'a b'"!", still one word.
  EXPECT_EQ(quote_shell_value("a b", ShellPlace::DoubleQuoted), "\"'a b'\"");
  EXPECT_EQ(quote_shell_value("it's", ShellPlace::SingleQuoted), "it'\\''s");
  // Inside $'...' a backslash escapes, so both the quote and the backslash get one, and the string
  // never has to be closed.
  EXPECT_EQ(quote_shell_value("a'\\", ShellPlace::AnsiQuoted), "a\\'\\\\");
}

TEST(ShellTemplate, JudgedCommandKeepsItsShape) {
  // Under an allow list for echo, a value can only ever be echoed.
  velk::policy::CommandPolicy policy(velk::policy::PolicySettings{true, {"echo *"}, {}, {}});
  for (std::string v : {"x >> ../f", "$(touch p)", "`id`", "a; rm -rf x", "a && b", "a | b", "a\nb"}) {
    const std::string cmd = render_shell_template("echo ${args.msg}", {{"msg", v}});
    const auto lexed = velk::policy::lex_shell(cmd);
    // Must stop the test on failure, since segments[0] is read next.
    ASSERT_EQ(lexed.segments.size(), 1u) << cmd;
    EXPECT_TRUE(lexed.segments[0].substitutions.empty()) << cmd;
    EXPECT_FALSE(lexed.has_variable) << cmd;
    // The value with a newline is checked for its lexed shape only, not for the policy's verdict.
    if (v.find('\n') == std::string::npos) {
      EXPECT_EQ(policy.check(cmd).kind, velk::policy::PolicyDecision::Kind::Allow) << cmd;
    }
  }
}
