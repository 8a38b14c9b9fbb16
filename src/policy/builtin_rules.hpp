// The built-in rules that refuse the commands that destroy the host, read
// on the words of one simple command (its program by base name, past prefix
// commands) and on the places its targets lead to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_reading.hpp"
#include "policy/rule_verdict.hpp"

namespace velk::policy {

// The rules on the words and redirections of one simple command: mkfs; rm,
// chmod (to a mode that gives everyone everything) and chown made recursive
// on the root; find acting on the tree under the root; dd writing a disk
// device from /dev/zero, a random device or its standard input; a
// redirection writing a disk device; the container rule; nsenter into the
// namespaces of PID 1 (by -t 1 or by its namespace files). A target counts
// by where it leads (see rule_targets.hpp).
RuleHit word_rules(const CommandReading& r, const RuleContext& context);

// The rules that test the lowercased text itself: the textbook fork bomb,
// "mkfs.", "> /dev/sda", nsenter with "-t 1".
std::optional<std::string_view> text_rules(std::string_view lower);

// For a command whose program is decided only when the shell runs: true
// when, were it the program of a word rule, that rule could fire on the
// words that follow (mkfs only with a device among them).
bool may_be_rule_program(const CommandReading& r);

// The programs of the built-in word rules and of the container rule, by
// base name, with the mkfs variants commonly installed.
const std::vector<std::string_view>& rule_program_names();
bool is_rule_program(std::string_view base);

// A program that makes or moves links (ln, link, mv, rsync, unzip; cp
// copying links or making them; tar and cpio extracting), or one decided
// only when it runs: a later command's targets may then lead elsewhere than
// the disk shows now.
bool makes_links(const CommandReading& r);

// A simple command that may make a name on disk: any program but a few that
// never do (cd, echo, ls, cat, grep, test and the like), one decided only
// when it runs, or an output redirection to a file outside /dev. A glob
// elsewhere in the same command may then match what it makes.
bool makes_names(const CommandReading& r);

}  // namespace velk::policy
