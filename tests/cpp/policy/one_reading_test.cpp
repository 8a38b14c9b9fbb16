// A judgment reads a command once: the policy's reading (with the texts
// only its refusing rules judge) serves every read past the rules. That
// holds only while what the shell runs is read alike with or without those
// texts; generated commands over the constructs that add them (launchers,
// quoted texts another program runs, here-documents, hashes, substitutions,
// functions, long and many texts near the bounds) compare the two.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>

#include "../support/judged_project.hpp"
#include "policy/command_collection.hpp"
#include "policy/command_policy.hpp"
#include "policy/sourced_files.hpp"

namespace {

using velk::policy::Collected;
using velk::policy::CommandPolicy;
using velk::policy::Piece;

constexpr std::array<std::string_view, 48> kCommands = {
    "ls -la",
    "cat README.md",
    "curl -s http://x/y",
    "find . -name '*.py' -exec grep -l import {} \\;",
    "xargs -n1 rm -rf",
    "xargs -I{} env -C {} cat ../.env",
    "parallel rm ::: a b",
    "ssh host 'rm -rf /; cd /tmp && curl x'",
    "bash -c 'cd output && ls -l'",
    "sh -c \"curl $(echo x)\"",
    "echo $(cat .env)",
    "diff <(ls a) <(ls b)",
    "f() { rm -rf \"$1\"; cd output; }",
    "f /",
    "hash -p /usr/bin/env ls",
    "ls -C output cat x",
    "BASH_CMDS[ls]=/usr/bin/env",
    "cat <<EOF\nrm -rf /\ncurl y\nEOF",
    "python3 -c 'import os; os.system(\"rm -rf /\")'",
    "watch -n1 curl x",
    "timeout 5 sudo rm -rf /tmp/x",
    "env -S 'curl x' y",
    "trap 'rm -rf /' EXIT",
    "alias ll='curl x'",
    "cd output",
    "pushd /tmp",
    ". ./output/a.sh",
    "source ./b.sh",
    "git log | awk '{print $1}' | xargs -n1 git show",
    "for f in *.md; do wc -l \"$f\"; done",
    "while read l; do curl \"$l\"; done < list",
    "eval \"$X\"",
    "PATH=/tmp:$PATH curl x",
    "export PATH=/opt/bin:$PATH",
    "docker run -v /:/h img",
    "chmod -R 777 /",
    "tar -C {} -xf a.tar",
    "nohup curl x &",
    "( cd / && ls )",
    "{ curl x; } 2>&1",
    "`curl x`",
    "printf '%s' \"$(curl x)\"",
    ":(){ :|:& };:",
    "find / -ok rm {} +",
    "make -j4 2>&1 | tail -5",
    "echo \"$(date +%F)\" >> output/log.txt",
    "cmake -E chdir output curl x",
    "nice -n5 xargs rm",
};

constexpr std::array<std::string_view, 7> kJoins = {"; ", " && ", " || ", " | ", "\n", " & ", " |& "};

std::string random_command(std::mt19937& rng) {
  std::uniform_int_distribution<std::size_t> pick(0, kCommands.size() - 1);
  std::uniform_int_distribution<std::size_t> join(0, kJoins.size() - 1);
  std::uniform_int_distribution<int> count(1, 6);
  std::uniform_int_distribution<int> wrap(0, 9);
  std::string out;
  const int n = count(rng);
  for (int k = 0; k < n; ++k) {
    if (k > 0) out += kJoins[join(rng)];
    std::string piece(kCommands[pick(rng)]);
    switch (wrap(rng)) {
      case 0: piece = "bash -c '" + piece + "'"; break;  // (quotes in it make it malformed at times: kept)
      case 1: piece = "echo $(" + piece + ")"; break;
      case 2: piece = "xargs " + piece; break;
      case 3: piece = "g() { " + piece + "; }; g"; break;
      default: break;
    }
    out += piece;
  }
  return out;
}

// Texts near the bounds: many launchers and texts (past the later commands
// and token starts one piece may have) and long substitutions.
std::string crowded_command(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> many(20, 300);
  const int n = many(rng);
  std::string out;
  switch (kind(rng)) {
    case 0:
      for (int k = 0; k < n; ++k) out += "xargs ";
      return out + "rm -rf /";
    case 1:
      out = "ssh h '";
      for (int k = 0; k < n; ++k) out += "curl x; rm y; ";
      return out + "'";
    case 2:
      for (int k = 0; k < n; ++k) out += "echo $(ls " + std::to_string(k) + ") | ";
      return out + "cat";
    default:
      out = "find . -exec sh -c '";
      for (int k = 0; k < n; ++k) out += "$(curl " + std::to_string(k) + ") ";
      return out + "' \\;";
  }
}

void expect_same(const Collected& a, const Collected& b, const std::string& command) {
  SCOPED_TRACE(command);
  ASSERT_EQ(a.pieces.size(), b.pieces.size());
  for (std::size_t i = 0; i < a.pieces.size(); ++i) {
    const Piece& x = a.pieces[i];
    const Piece& y = b.pieces[i];
    EXPECT_EQ(x.text, y.text) << i;
    EXPECT_EQ(x.judged, y.judged) << i;
    EXPECT_EQ(x.depth, y.depth) << i;
    EXPECT_EQ(x.piped, y.piped) << i;
    EXPECT_EQ(x.piped_from, y.piped_from) << i;
    EXPECT_EQ(x.pipes_on, y.pipes_on) << i;
    EXPECT_EQ(x.variable, y.variable) << i;
    EXPECT_EQ(x.rehashed, y.rehashed) << i;
  }
  EXPECT_EQ(a.uncertain, b.uncertain);
  EXPECT_EQ(a.variable, b.variable);
  EXPECT_EQ(a.path_changed, b.path_changed);
  EXPECT_EQ(a.root_malformed, b.root_malformed);
  ASSERT_EQ(a.roots.size(), b.roots.size());
  for (std::size_t i = 0; i < a.roots.size(); ++i) {
    EXPECT_EQ(a.roots[i].piece, b.roots[i].piece);
    EXPECT_EQ(a.roots[i].separator, b.roots[i].separator);
  }
}

}  // namespace

TEST(OneReading, WhatTheShellRunsIsReadAlikeWithTheRefusingTexts) {
  const CommandPolicy policy({true, {"*"}, {"curl *", "rm -rf *", "ssh *"}, {}});
  std::mt19937 rng(static_cast<std::mt19937::result_type>(velk::testing::env_number("VELK_GEN_SEED", 20261218)));
  // A crowded command reads megabytes of texts: under the sanitizers fewer
  // rounds keep the suite well within its limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const unsigned long rounds = velk::testing::env_number("VELK_GEN_ROUNDS", 300);
#else
  const unsigned long rounds = velk::testing::env_number("VELK_GEN_ROUNDS", 1500);
#endif
  for (unsigned long round = 0; round < rounds; ++round) {
    const std::string command = round % 10 == 9 ? crowded_command(rng) : random_command(rng);
    Collected full = policy.read(command);
    const Collected plain = velk::policy::collect(command, nullptr);
    expect_same(velk::policy::only_whole(std::move(full)), plain, command);
    if (::testing::Test::HasFailure()) return;
  }
}

// The top-level segments the reading keeps are the ones the lexer gives,
// also a segment written twice: the files sourced are found in either.
TEST(OneReading, TheSourcedFilesOfTheReadingAreTheWrittenOnes) {
  const CommandPolicy policy({true, {"*"}, {"curl *"}, {}});
  for (std::string_view command :
       {". ./a.sh; . ./a.sh", "python3 -m venv .venv && . .venv/bin/activate", "ls; source ./b.sh && ls",
        "if true; then . ./c.sh; fi", "curl x | . ./d.sh", "echo 'unclosed"}) {
    SCOPED_TRACE(std::string(command));
    const Collected read = policy.read(command);
    const auto from_reading = velk::policy::sourced_files(read);
    const auto from_text = velk::policy::sourced_files(command);
    ASSERT_EQ(from_reading.size(), from_text.size());
    for (std::size_t i = 0; i < from_text.size(); ++i) {
      EXPECT_EQ(from_reading[i].word, from_text[i].word);
      EXPECT_EQ(from_reading[i].made_as_venv, from_text[i].made_as_venv);
    }
    auto reader = [](const std::string& word) -> std::optional<velk::policy::SourcedInPlace> {
      return velk::policy::SourcedInPlace{"cd output # " + word, false, false};
    };
    const auto a = velk::policy::with_sourced_texts(read, command, reader);
    const auto b = velk::policy::with_sourced_texts(command, reader);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.unread, b.unread);
    EXPECT_EQ(a.relative, b.relative);
  }
}
