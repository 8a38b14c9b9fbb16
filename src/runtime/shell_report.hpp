// What a persistent shell says of itself after each command, and how that
// is read: the wrapper a command is sent in, the report function the shell
// defines once at its start, and the standing the command policy judges by.
//
// The report cannot be changed by what a command defines: its function is
// defined before any command and made read-only, its body is parsed once
// (no later alias reaches it), every command in it is called through
// `builtin`, and `builtin` itself is checked first with the shell's special
// builtins (found before functions while the shell is in POSIX mode). A
// function or alias named as a builtin or a keyword makes the state unknown
// until the shell ends (see redefines_shell_words).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rezu/orchestrator.hpp"

namespace velk::runtime {

inline constexpr std::string_view kEndMarkerPrefix = "__VELK_END_";
// A bash shell reports its state after each command on lines of standard
// output that start with this prefix, the command's id and "__ ".
inline constexpr std::string_view kStateMarkerPrefix = "__VELK_STATE_";
// A report longer than this is not read (the state is then unknown).
inline constexpr std::size_t kMaxStateBytes = 64 * 1024;
// The report's keys that frame the shell's traps, printed as the shell
// prints them (one state line opens, then raw lines, one state line closes).
inline constexpr std::string_view kTrapsOpen = "traps{";
inline constexpr std::string_view kTrapsClose = "}traps";
// The report functions' names (read-only in the shell; never listed among
// the session's functions): the whole report, and the short one. Short, as
// bash reads each byte of a call to them apart.
inline constexpr std::string_view kReportFunction = "__vr";
inline constexpr std::string_view kShortReportFunction = "__v";

// The text a shell runs once, before its first command: it defines the two
// report functions (for bash), or two that print only the end marker (for
// any other shell).
std::string report_definition();

// The text written to the shell for `command` with end-marker id `id`
// (without the final line feed): the command runs as a group on lines of its
// own, so a trailing comment, a here-document or a trailing backslash stays
// inside it, with standard input from /dev/null, so a command that reads its
// input ends instead of waiting; the group starts with ":" so that a command
// that is empty or only a comment is no syntax error. Then the report
// function, called by a quoted name (no alias reaches it), prints the state
// (bash only) and the end marker, on standard output only.
// With `short_report`, the short report function prints only the hashed
// programs and the end marker (see keeps_shell_state).
std::string wrap_command(std::string_view command, std::string_view id, bool short_report = false);


// What a shell reported of itself after a command (see wrap_command): each
// value as the shell quoted it, keyed by its name, with the function and
// alias names.
struct SessionReport {
  std::map<std::string, std::string> values;
  std::vector<std::string> functions, aliases;
  // Every key came once, the report ended and nothing of it was cut.
  bool complete = false;
};

// The report in `lines` (the state lines without their prefix; a raw trap
// line comes as "trapline " and the line).
SessionReport read_session_report(const std::vector<std::string>& lines, bool cut);

// True when `now` shows what may change the session's own words: a function
// or alias named as a bash builtin or keyword that `start` did not have, or
// a `builtin` function the report found (and removed) before reporting.
bool redefines_shell_words(const SessionReport* start, const SessionReport& now);

// What the reports' texts alone say of a shell: worked out once per report,
// while what the disk says (see standing_from) is looked at on each call.
struct ReportReading {
  // The texts say nothing the policy can follow (a report missing or not
  // whole, a value not read).
  bool unreadable = true;
  std::string pwd;   // $PWD, de-quoted
  std::string path;  // $PATH, de-quoted
  // Each hashed program's name and the path the shell runs for it.
  std::vector<std::pair<std::string, std::string>> hashed;
  policy::SessionView view;
};
ReportReading read_reports(const SessionReport* start, const SessionReport* now);

// Whether `command`, run in a shell whose last report showed no function,
// alias or trap (takes_short_reports), leaves the shell's state as it was
// but for the programs it hashes: every simple command of it names a
// program outside the shell, written plainly, or one of the builtins that
// only print or test (echo, printf without -v, test, [, true, false), with
// no assignment, no expansion that runs or assigns in the shell, no group,
// function, here-document or comment. Refuses whatever it cannot tell.
bool keeps_shell_state(std::string_view command);

// Whether the shell that sent `now` may take short reports: a whole report
// of a known state, with no function (but the report's own), alias or
// trap, and no trace (which expands PS4 in the shell).
bool takes_short_reports(const SessionReport& now, const ReportReading& reading);

// Takes the short report in `lines`, after a command that kept the shell's
// state, into the last report and its reading: the hashed programs
// replaced, nothing else read again. A short report is whole when it is
// one state line, of the hashed programs, and not cut; one not whole leaves
// both unreadable.
void take_short_report(SessionReport& last, ReportReading& reading, const std::vector<std::string>& lines, bool cut);

// Where a shell stands after `now`, judged against `start` (the report of
// the shell before its first command): its directory (`cwd`, the real
// directory of the process, named as its $PWD names it when that leads
// there), and what the command policy must know of it. Anything the policy
// cannot follow, or a report that is missing or incomplete, makes the view
// unknown.
rezu::ShellStanding standing_from(const ReportReading& reading, const std::string& real_cwd, bool same_program);
rezu::ShellStanding standing_from(const SessionReport* start, const SessionReport* now, const std::string& real_cwd,
                                  bool same_program);

}  // namespace velk::runtime
