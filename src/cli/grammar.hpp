// The declaration of the `velk` command line: one table of commands and
// arguments that serves both parsing and help.
#pragma once

#include <span>
#include <string_view>

namespace velk::cli::grammar {

enum class ValueType { Text, Path, Unsigned };

enum class ArgKind {
  Option,              // named, at most once, one value
  RequiredOption,      // named, exactly once, one value
  Repeatable,          // named, any number of times, one value each
  Flag,                // named, no value, at most once
  Positional,          // required positional
  OptionalPositional,  // optional positional
  Trailing,            // optional positional taking every remaining argument
};

struct ArgSpec {
  std::string_view id;
  char short_name;             // 0 when none
  std::string_view long_name;  // empty when none (positionals)
  std::string_view value_name;
  ValueType type;
  std::string_view default_value;  // empty when none
  ArgKind kind;
  std::string_view help;

  bool positional() const {
    return kind == ArgKind::Positional || kind == ArgKind::OptionalPositional ||
           kind == ArgKind::Trailing;
  }
  bool takes_value() const { return kind != ArgKind::Flag; }
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view long_about;  // empty when none
  std::span<const ArgSpec> args;
  std::span<const CommandSpec> subcommands;  // non-empty: a subcommand is required
};

// The root command `velk` with every subcommand.
const CommandSpec& root();

}  // namespace velk::cli::grammar
