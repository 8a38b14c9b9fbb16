#include "policy/sourced_files.hpp"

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

std::vector<SourcedFile> sourced_files(std::string_view command) {
  std::vector<SourcedFile> out;
  const Collected c = collect(command, nullptr);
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

}  // namespace velk::policy
