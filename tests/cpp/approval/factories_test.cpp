/*
 * Checks how approval channel entries written in YAML become terminal and Telegram channels, and
 * which error text each faulty entry gives. Entries pass through the yaml helper and then either
 * read_telegram_config, which yields the parsed settings, or a build function, which yields a
 * channel under the given name. Reading catches missing, mistyped and duplicate fields, while the
 * build refuses empty secrets and an api_base without an HTTP scheme. Nothing here starts a
 * channel, so the bind addresses are not opened.
 */
#include <gtest/gtest.h>

#include <string>

#include "approval/factories.hpp"
#include "config/yaml.hpp"

using namespace velk;

namespace {

// Uses EXPECT because a gtest ASSERT can't stand in a function that returns a value. A text that
// does not parse is reported and an empty value handed back, so the result is not dereferenced
// without one.
config::YamlValue yaml(std::string_view text) {
  auto v = config::parse_yaml(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : config::YamlValue{};
}

}  // namespace

TEST(ApprovalFactories, TerminalEntries) {
  // The tilde is YAML's null: an entry without settings still builds a channel.
  auto null_entry = approval::build_terminal_channel("console", yaml("~"));
  ASSERT_TRUE(null_entry);
  EXPECT_EQ((*null_entry)->name(), "console");
  // The name passed in wins over the entry's own name field, and a key the terminal does not use,
  // such as color, is no error.
  auto named = approval::build_terminal_channel("console", yaml("type: terminal\nname: other\ncolor: red\n"));
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->name(), "console");
  auto bad = approval::build_terminal_channel("x", yaml("type: terminal\nname: 5\n"));
  ASSERT_FALSE(bad);
  // The 46 characters reach just past the expected type, so the position that follows is not
  // compared.
  EXPECT_EQ(bad.error().substr(0, 46), "invalid type: integer `5`, expected a string a");
  // A name behind a YAML tag is refused with the tag to remove; other
  // tagged values keep the reader's error, and a core tag that makes a
  // string is a string.
  struct Tagged {
    // Columns count from zero: in "name: !secret" the value starts after six characters, hence
    // column 6. A tagged map is reported as a map, with no advice about the tag.
    std::string entry, error;
  } tagged[] = {
      {"name: !secret ops\n",
       "invalid type: string \"ops\" behind the YAML tag `!secret`, expected a string without a tag (remove "
       "`!secret`) at line 1 column 6"},
      {"name: !secret {a: 1}\n", "invalid type: map, expected a string at line 1 column 6"},
  };
  for (const auto& t : tagged) {
    auto r = approval::build_terminal_channel("ops", yaml(t.entry));
    ASSERT_FALSE(r) << t.entry;
    EXPECT_EQ(r.error(), t.error);
  }
  EXPECT_TRUE(approval::build_terminal_channel("ops", yaml("name: !!str ops\n")));
  // The tag rule holds for Telegram's fields too; "bot_token: " is eleven characters long, hence
  // column 11.
  auto token = approval::read_telegram_config(yaml("bot_token: !vault t\nchat_id: 1\nbind: x\n"));
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().ends_with("(remove `!vault`) at line 1 column 11")) << token.error();
  auto list = approval::build_terminal_channel("x", yaml("[1]"));
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("expected struct TerminalChannelConfig"), std::string::npos);
}

TEST(ApprovalFactories, TelegramEntries) {
  auto ok = approval::read_telegram_config(
      yaml("type: telegram\nbot_token: t\nchat_id: -42\nbind: 127.0.0.1:8088\nsecret_token: s\n"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->chat_id, -42);
  // The entry sets no callback_path, so this is the default.
  EXPECT_EQ(ok->callback_path, "/telegram/callback");
  EXPECT_EQ(ok->secret_token, "s");
  struct Row {
    std::string text, error_prefix;
  };
  // Where several fields are missing, bot_token is the one named. A quoted '42' stays a string and
  // is not converted, and 9223372036854775808 is one more than a signed 64-bit integer holds, so
  // its value is refused rather than its type.
  const Row rows[] = {
      {"type: telegram\n", "missing field `bot_token`"},
      {"~", "missing field `bot_token`"},
      {"bot_token: t\nbind: x\n", "missing field `chat_id`"},
      {"bot_token: t\nchat_id: '42'\nbind: x\n", "invalid type: string \"42\", expected i64"},
      {"bot_token: t\nchat_id: 1.5\nbind: x\n", "invalid type: floating point `1.5`, expected i64"},
      {"bot_token: t\nchat_id: 9223372036854775808\nbind: x\n", "invalid value: integer `9223372036854775808`, expected i64"},
      {"bot_token: t\nbot_token: u\nchat_id: 1\nbind: x\n", "duplicate field `bot_token`"},
  };
  for (const Row& r : rows) {
    auto res = approval::read_telegram_config(yaml(r.text));
    ASSERT_FALSE(res) << r.text;
    EXPECT_EQ(res.error().substr(0, r.error_prefix.size()), r.error_prefix) << res.error();
  }
  // A missing secret_token does not stop the build; it is the channel's start that refuses it.
  auto built = approval::build_telegram_channel("alerts", yaml("bot_token: t\nchat_id: 1\nbind: 127.0.0.1:1\n"));
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->name(), "alerts");
}

TEST(ApprovalFactories, TelegramSecretsThatProtectNothingAreRefused) {
  // An unset variable, an empty string and blanks alone are all refused with the same message. The
  // variable must stay unset in the environment the tests run in.
  const std::string values[] = {"'${env.VELK_TEST_UNSET_TOKEN}'", "''", "'  '"};
  for (const std::string& value : values) {
    // Each case spoils one secret and keeps the other valid, so the key in the message shows which
    // one was judged.
    struct Case {
      std::string entry, key;
    } cases[] = {
        {"bot_token: " + value + "\nchat_id: 1\nbind: 127.0.0.1:1\nsecret_token: s\n", "bot_token"},
        {"bot_token: t\nchat_id: 1\nbind: 127.0.0.1:1\nsecret_token: " + value + "\n", "secret_token"},
    };
    for (const Case& c : cases) {
      auto built = approval::build_telegram_channel("alerts", yaml(c.entry));
      ASSERT_FALSE(built) << c.entry;
      EXPECT_EQ(built.error(), "invalid configuration: " + c.key + " is empty or names an unset environment variable");
    }
  }
}

TEST(ApprovalFactories, TelegramApiBaseIsAnHttpUrl) {
  const std::string entry = "bot_token: t\nchat_id: 1\nbind: 127.0.0.1:1\nsecret_token: s\n";
  auto read = approval::read_telegram_config(yaml(entry + "api_base: http://127.0.0.1:9\n"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->api_base, "http://127.0.0.1:9");
  // Without the field the optional stays empty, which differs from an empty api_base: that one is
  // refused below.
  EXPECT_FALSE(approval::read_telegram_config(yaml(entry))->api_base);
  for (const char* base : {"https://api.example", "http://127.0.0.1:9"}) {
    EXPECT_TRUE(approval::build_telegram_channel("ops", yaml(entry + "api_base: " + base + "\n"))) << base;
  }
  for (const char* base : {"''", "'${env.VELK_TEST_UNSET_BASE}'", "api.example", "ftp://api.example"}) {
    auto built = approval::build_telegram_channel("ops", yaml(entry + "api_base: " + base + "\n"));
    ASSERT_FALSE(built) << base;
    // The message is compared from both ends, which leaves out the quoted value between them.
    EXPECT_TRUE(built.error().starts_with("invalid configuration: api_base '")) << built.error();
    EXPECT_TRUE(built.error().ends_with("' must begin with http:// or https://")) << built.error();
  }
}
