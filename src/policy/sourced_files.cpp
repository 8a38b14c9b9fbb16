#include "policy/sourced_files.hpp"

#include <algorithm>

#include "policy/command_collection.hpp"
#include "policy/shell_lexer.hpp"

namespace velk::policy {
namespace {

bool is_python(std::string_view program) {
  return program == "python3" || program == "python" ||
         (program.starts_with("python3.") && program.size() > 8 &&
          program.substr(8).find_first_not_of("0123456789") == std::string_view::npos);
}

// `python3 -m venv [options] D`: D, else "".
std::string venv_made(const CommandReading& r) {
  const auto& words = r.command.words;
  if (r.program_unknown || !is_python(r.program) || r.program_index + 3 > words.size()) return {};
  if (words[r.program_index + 1].text != "-m" || words[r.program_index + 2].text != "venv") return {};
  std::string dir;
  for (std::size_t k = r.program_index + 3; k < words.size(); ++k) {
    const ShellWord& w = words[k];
    if (w.unknown() || w.glob || w.tilde || w.brace) return {};
    if (w.text.starts_with('-')) {
      if (w.text == "--prompt") return {};  // takes a value
      continue;
    }
    if (!dir.empty()) return {};
    dir = w.text;
  }
  return dir;
}

}  // namespace

std::vector<SourcedFile> sourced_files(std::string_view command) { return sourced_files(collect(command, nullptr)); }

std::vector<SourcedFile> sourced_files(const Collected& c) {
  std::vector<SourcedFile> out;
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    const Piece& p = c.pieces[i];
    const CommandReading& r = p.reading;
    const auto& words = r.command.words;
    if (p.judged != Judged::Whole || r.program_unknown || (r.program != "source" && r.program != ".") ||
        r.program_index + 2 != words.size() || !r.command.redirections.empty()) {
      continue;
    }
    const ShellWord& file = words[r.program_index + 1];
    if (file.unknown() || file.glob || file.tilde || file.brace || file.text.find('/') == std::string::npos) continue;
    SourcedFile f{file.text, false};
    if (i == 1 && p.depth == 0 && c.pieces[0].depth == 0 && r.program_index == 0) {
      std::string dir = venv_made(c.pieces[0].reading);
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      f.made_as_venv = !dir.empty() && file.text == dir + "/bin/activate" && c.pieces[0].reading.command.redirections.empty();
    }
    out.push_back(std::move(f));
  }
  return out;
}

bool sets_path(std::string_view text) { return collect(text, nullptr).path_changed; }

std::optional<std::string> joined_lines(std::string_view text) {
  if (text.find("<<") != std::string_view::npos || text.find("\\\n") != std::string_view::npos) return std::nullopt;
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] != '#') {
      kept.append(line);
      kept.push_back('\n');
    }
    start = end + 1;
  }
  const LexedCommand lexed = lex_shell(kept, true);
  if (lexed.malformed) return std::nullopt;
  std::string out;
  for (const ShellSegment& s : lexed.segments) {
    if (s.text.find('\n') != std::string::npos) return std::nullopt;
    if (!out.empty()) out += ' ';
    out += s.text;
    out += ' ';
    out += s.separator == "\n" || s.separator.empty() ? ";" : s.separator;
  }
  return out;
}

namespace {

// Bash's reserved words and builtins: a command word that is one of these
// runs inside the shell.
constexpr std::string_view kShellWords[] = {
    // keywords
    "!", "[[", "]]", "{", "}", "case", "coproc", "do", "done", "elif", "else", "esac", "fi", "for", "function",
    "if", "in", "select", "then", "time", "until", "while",
    // builtins
    ".", ":", "[", "alias", "bg", "bind", "break", "builtin", "caller", "cd", "command", "compgen", "complete",
    "compopt", "continue", "declare", "dirs", "disown", "echo", "enable", "eval", "exec", "exit", "export",
    "false", "fc", "fg", "getopts", "hash", "help", "history", "jobs", "kill", "let", "local", "logout",
    "mapfile", "popd", "printf", "pushd", "pwd", "read", "readarray", "readonly", "return", "set", "shift",
    "shopt", "source", "suspend", "test", "times", "trap", "true", "type", "typeset", "ulimit", "umask",
    "unalias", "unset", "wait"};

// Programs and builtins that write no file of their own (a redirection
// aside), nor run anything the reading does not see.
constexpr std::string_view kWritesNothing[] = {
    ":", "[", "[[", "alias", "basename", "break", "cat", "cd", "continue", "declare", "dirname", "dirs", "echo",
    "egrep", "export", "false", "fgrep", "grep", "hash", "head", "id", "local", "ls", "popd", "printf", "pushd",
    "pwd", "read", "readlink", "readonly", "realpath", "return", "set", "shift", "shopt", "tail", "test", "true",
    "type", "typeset", "unalias", "unset", "wc"};

// A function's name as the shell takes it: quotes and backslashes gone.
std::string plain_name(std::string_view name) {
  std::string out;
  for (char ch : name) {
    if (ch != '\\' && ch != '\'' && ch != '"') out.push_back(ch);
  }
  return out;
}

// The names of the functions `text` defines; none when it defines more than
// this reading follows.
std::optional<std::vector<std::string>> defined_names(std::string_view text) {
  const auto defined = shell_function_definitions(text, 256);
  if (!defined) return std::nullopt;
  std::vector<std::string> out;
  for (const ShellFunction& f : *defined) out.push_back(plain_name(f.name));
  return out;
}

// Whether a simple command the shell runs for `text` may write a file: a
// redirection to one (but the harmless devices), or a program not known to
// write none (a function the text defines is its body's commands, read on
// their own). A `.` is the caller's to judge.
bool may_write(std::string_view text) {
  const Collected c = collect(text, nullptr);
  const auto defined = defined_names(text);
  if (c.uncertain || !defined) return true;
  for (const Piece& p : c.pieces) {
    const CommandReading& r = p.reading;
    for (const ShellRedirection& red : r.command.redirections) {
      if (!red.writes_file()) continue;
      const ShellWord& t = red.target;
      if (t.unknown() || (t.text != "/dev/null" && t.text != "/dev/stdout" && t.text != "/dev/stderr")) return true;
    }
    if (r.program_index >= r.command.words.size()) continue;
    if (r.program_unknown) return true;
    const std::string& prog = r.program;
    if (prog == "." || prog == "source") continue;
    if (std::find(std::begin(kWritesNothing), std::end(kWritesNothing), prog) != std::end(kWritesNothing)) continue;
    if (std::find(defined->begin(), defined->end(), r.command.words[r.program_index].text) != defined->end()) continue;
    return true;
  }
  return false;
}

// Whether a simple command the shell runs for `text` may move the shell
// (cd, pushd, popd, or a program decided when it runs).
bool may_move(std::string_view text) {
  const Collected c = collect(text, nullptr);
  return c.uncertain || std::any_of(c.pieces.begin(), c.pieces.end(), [](const Piece& p) {
           const std::string& prog = p.reading.program;
           return p.reading.program_unknown || prog == "cd" || prog == "pushd" || prog == "popd";
         });
}

// The words before a sourced file's `.` that leave it a command of the
// shell's own at its place: reserved words.
bool only_reserved_words_before(const CommandReading& r) {
  static constexpr std::string_view kReserved[] = {"!", "{", "do", "elif", "else", "if", "then", "until", "while"};
  for (std::size_t k = 0; k < r.program_index; ++k) {
    if (std::find(std::begin(kReserved), std::end(kReserved), r.command.words[k].raw) == std::end(kReserved)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_shell_word(std::string_view name) {
  return std::find(std::begin(kShellWords), std::end(kShellWords), name) != std::end(kShellWords);
}

SourcedInPlace with_sourced_texts(std::string_view command, const SourcedReader& read) {
  // Only the top level is asked for: its segments, each read.
  const LexedCommand lexed = lex_shell(command);
  Collected top;
  top.root_malformed = lexed.malformed;
  for (const ShellSegment& seg : lexed.segments) {
    top.pieces.push_back({seg.text, read_command(seg.text), Judged::Whole});
    top.roots.push_back({top.pieces.size() - 1, seg.separator});
  }
  return with_sourced_texts(top, command, read);
}

SourcedInPlace with_sourced_texts(const Collected& c, std::string_view command, const SourcedReader& read) {
  SourcedInPlace out;
  out.text = std::string(command);
  if (c.root_malformed) return out;
  std::string text;
  std::size_t pos = 0;
  std::vector<std::string> read_texts;
  bool relative = false, unread = false;
  // Where the last file put in place ends in the command, and whether what
  // is written after it may yet run before it (a part of the command runs
  // in the background or a pipe, or a loop may run it again).
  std::size_t last_end = 0;
  bool after_may_run_before = false;
  for (const RootSegment& seg : c.roots) {
    const std::string& seg_text = c.pieces[seg.piece].text;
    const std::string_view first = std::string_view(seg_text).substr(0, seg_text.find_first_of(" \t\n"));
    if (first == "for" || first == "while" || first == "until" || first == "select" || first == "do" ||
        first == "done" || seg.separator == "&" || seg.separator.starts_with('|')) {
      after_may_run_before = true;
    }
  }
  for (const RootSegment& root : c.roots) {
    const Piece& seg = c.pieces[root.piece];
    const std::size_t at = command.find(seg.text, pos);
    // (a segment the lexer gave otherwise than written: nothing is put in place)
    if (at == std::string_view::npos) return out;
    text.append(command.substr(pos, at - pos));
    pos = at + seg.text.size();
    const CommandReading& r = seg.reading;
    const auto& words = r.command.words;
    const bool sources = !r.program_unknown && (r.program == "." || r.program == "source") &&
                         r.program_index + 2 == words.size() && r.command.redirections.empty() &&
                         only_reserved_words_before(r);
    const ShellWord* file = sources ? &words[r.program_index + 1] : nullptr;
    if (!file || file->unknown() || file->glob || file->tilde || file->brace ||
        file->text.find('/') == std::string::npos || !seg.text.ends_with(file->raw)) {
      text.append(seg.text);
      continue;
    }
    // Where the `.` word starts: before the file word, past blanks.
    std::size_t dot_end = seg.text.size() - file->raw.size();
    while (dot_end > 0 && (seg.text[dot_end - 1] == ' ' || seg.text[dot_end - 1] == '\t')) --dot_end;
    const std::string& dot = words[r.program_index].raw;
    if (dot_end < dot.size() || std::string_view(seg.text).substr(dot_end - dot.size(), dot.size()) != dot ||
        dot_end == seg.text.size() - file->raw.size()) {
      text.append(seg.text);
      continue;
    }
    auto got = read(file->text);
    if (!got) {
      text.append(seg.text);
      continue;
    }
    text.append(seg.text.substr(0, dot_end - dot.size()));
    text.append("{ :; ");
    text.append(got->text);
    text.append("\n}");
    relative = relative || !file->text.starts_with('/') || got->relative;
    unread = unread || got->unread;
    read_texts.push_back(std::move(got->text));
    last_end = pos;
  }
  text.append(command.substr(pos));
  if (read_texts.empty()) return out;
  // What another piece of the text may write first is not what the disk
  // shows now: the command as written (up to the last file put in place,
  // when nothing after it may run before it), or another file read in place.
  if (may_write(after_may_run_before ? command : command.substr(0, last_end))) unread = true;
  if (read_texts.size() > 1 && std::any_of(read_texts.begin(), read_texts.end(),
                                           [](const std::string& t) { return may_write(t); })) {
    unread = true;
  }
  // A relative name is read from where the shell stands now.
  if (relative && may_move(text)) unread = true;
  out.text = std::move(text);
  out.unread = unread;
  out.relative = relative;
  return out;
}

bool leaves_session_words(std::string_view command, const std::vector<std::string>& known_sources) {
  return leaves_session_words(collect(command, nullptr), command, known_sources);
}

bool leaves_session_words(const Collected& c, std::string_view command, const std::vector<std::string>& known_sources) {
  if (c.uncertain) return false;
  for (const Piece& p : c.pieces) {
    const CommandReading& r = p.reading;
    const auto& words = r.command.words;
    if (r.program_unknown || r.shell_unjudged) return false;
    for (std::size_t k = 0; k < words.size() && k <= r.program_index; ++k) {
      if (words[k].text == "enable" || (words[k].text == "exec" && k + 1 < words.size())) return false;
    }
    if (r.program_index >= words.size()) continue;
    const std::string& prog = r.program;
    if (prog == "fc" || prog == "bind") return false;
    if (prog == "eval" && std::any_of(words.begin() + static_cast<std::ptrdiff_t>(r.program_index) + 1, words.end(),
                                      [](const ShellWord& w) { return w.unknown(); })) {
      return false;
    }
    if ((prog == "." || prog == "source") &&
        !(r.program_index + 2 == words.size() &&
          std::find(known_sources.begin(), known_sources.end(), words.back().text) != known_sources.end())) {
      return false;
    }
    if (prog == "alias") {
      for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
        if (words[k].unknown() || is_shell_word(plain_name(words[k].text.substr(0, words[k].text.find('='))))) {
          return false;
        }
      }
    }
  }
  const auto defined = defined_names(command);
  return defined && std::none_of(defined->begin(), defined->end(), [](const std::string& n) { return is_shell_word(n); });
}

}  // namespace velk::policy
