#include "policy/input_names.hpp"

#include <algorithm>
#include <utility>

#include "policy/command_collection.hpp"
#include "policy/command_reading.hpp"
#include "policy/heredoc_bodies.hpp"
#include "policy/program_table.hpp"
#include "policy/shell_lexer.hpp"

namespace velk::policy {
namespace {

// Names taken from one input, and from all of a command's.
constexpr std::size_t kMaxInputNames = 4096;

bool is_stdin_name(std::string_view t) {
  return t == "-" || t == "/dev/stdin" || t == "/dev/fd/0" || t == "/proc/self/fd/0";
}

// Where a program takes its names from (Unknown: the judge does not read
// where).
struct NameSource {
  enum class Kind { Stdin, List, Unknown };
  Kind kind = Kind::Stdin;
  ShellWord list;  // List: the file as written
  std::optional<char> delimiter;
};

ShellWord literal_word(std::string text) {
  ShellWord w;
  w.text = text;
  w.raw = text;
  w.quoted = true;
  w.parts.push_back({WordPart::Kind::Quoted, std::move(text)});
  return w;
}

// The value of option `word` at index k: glued after `at`, or the next word.
std::optional<ShellWord> option_value(const std::vector<ShellWord>& words, std::size_t& k, std::size_t at) {
  const ShellWord& w = words[k];
  if (at < w.text.size()) {
    if (w.unknown()) return ShellWord{};  // unknown value
    return literal_word(w.text.substr(at));
  }
  if (k + 1 < words.size()) return words[++k];
  return std::nullopt;
}

void add_source(std::vector<NameSource>& out, std::optional<ShellWord> value, std::optional<char> delimiter = {}) {
  if (!value) return;
  if (!value->unknown() && !value->text.empty() && is_stdin_name(value->text)) {
    out.push_back({NameSource::Kind::Stdin, {}, delimiter});
  } else {
    out.push_back({NameSource::Kind::List, std::move(*value), delimiter});
  }
}

// The sources the options of `facts`' program name among words[from, to):
// its list options (a value, or its input when the value is optional and
// not given), and its delimiter. Without a list option, a program that
// reads its input for names reads it there.
void option_sources(const ProgramFacts& facts, const std::vector<ShellWord>& words, std::size_t from,
                    std::size_t to, std::vector<NameSource>& out) {
  const std::vector<ShellWord> span(words.begin() + static_cast<std::ptrdiff_t>(from),
                                    words.begin() + static_cast<std::ptrdiff_t>(std::min(to, words.size())));
  std::optional<char> delimiter;
  std::vector<std::optional<ShellWord>> lists;  // none: its input
  for (const OptionRead& o : read_program_options(facts, span, 0)) {
    if (o.unknown()) continue;
    if (o.options.size() > 1 && o.may_have(OptionRole::NamesFrom)) {
      // An abbreviation of several, one a list: read the way that asks.
      out.push_back({NameSource::Kind::Unknown, {}, {}});
      continue;
    }
    const ProgramOption& option = *o.options.front();
    if (option.role == OptionRole::NamesDelimiter && o.has_value) {
      const ShellWord d = option_value_word(o, span);
      if (d.text.size() == 1) delimiter = d.text[0];
    }
    if (option.role != OptionRole::NamesFrom) continue;
    if (!o.has_value) {
      // -@, --files: the names come on its input.
      if (option.takes != Takes::Value) lists.push_back(std::nullopt);
      continue;
    }
    ShellWord value = option_value_word(o, span);
    // A value glued to its option is the rest of the word, decided by the
    // shell when any of the word is.
    if (o.glued && !value.unknown()) value = literal_word(value.text);
    lists.push_back(std::move(value));
  }
  if (lists.empty() && facts.names_from_input) out.push_back({NameSource::Kind::Stdin, {}, delimiter});
  for (std::optional<ShellWord>& list : lists) {
    if (!list) {
      out.push_back({NameSource::Kind::Stdin, {}, delimiter});
    } else {
      add_source(out, std::move(list), delimiter);
    }
  }
}

// 7z @LIST, -i@LIST, -x@LIST; rar the same.
void at_list_sources(const std::vector<ShellWord>& words, std::size_t from, std::vector<NameSource>& out) {
  for (std::size_t k = from; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    const std::size_t at = t.find('@');
    if (at != std::string::npos && (at == 0 || t.starts_with("-i") || t.starts_with("-x") || t.starts_with("-n"))) {
      add_source(out, option_value(words, k, at + 1));
    }
  }
}

// More xargs or parallel in front of one program than this: where its
// names come from is not read (each one's options are looked for up to the
// program, so a long row of them would cost its length squared).
constexpr std::size_t kMaxNameLaunchers = 16;

// Where the program of `r` (and an xargs or parallel in front of it) take
// names from, as the program table tells each one's options.
std::vector<NameSource> name_sources(const CommandReading& r) {
  std::vector<NameSource> out;
  const auto& words = r.command.words;
  // xargs or parallel as a prefix, or as the program running its default.
  std::size_t launchers = 0;
  for (std::size_t k = 0; k < words.size() && k <= r.program_index; ++k) {
    if (words[k].unknown()) continue;
    const ProgramFacts* facts = program_facts(program_base_name(words[k].text));
    if (!facts || facts->launches != Launches::Read || !facts->names_from_input) continue;
    if (++launchers > kMaxNameLaunchers) return {{NameSource::Kind::Unknown, {}, {}}};
    option_sources(*facts, words, k + 1, k == r.program_index ? words.size() : r.program_index, out);
  }
  if (r.program_unknown || r.program_index >= words.size()) return out;
  const ProgramFacts* facts = program_facts(r.program);
  // (a launcher that reads names from its input was read above)
  if (!facts || !facts->reads_names || (facts->launches == Launches::Read && facts->names_from_input)) return out;
  if (facts->names_at_lists) {
    at_list_sources(words, r.program_index + 1, out);
  } else {
    option_sources(*facts, words, r.program_index + 1, words.size(), out);
  }
  return out;
}

// The process substitution a word is alone, as its command text.
std::optional<std::string> substitution_text(const ShellWord& w) {
  if (w.parts.size() != 1 || w.parts.front().kind != WordPart::Kind::Unknown) return std::nullopt;
  const std::string& t = w.parts.front().text;
  if (!t.starts_with("<(") || !t.ends_with(")")) return std::nullopt;
  return t.substr(2, t.size() - 3);
}

void add_names(const ShellWord& text, std::optional<char> delimiter, InputNames& out) {
  std::string known;
  for (const WordPart& part : text.parts) {
    if (part.kind == WordPart::Kind::Unknown) {
      out.unknown = true;
      break;
    }
    known += part.text;
  }
  auto names = list_names(known, kMaxInputNames, delimiter);
  if (!names || out.names.size() + names->size() > kMaxInputNames) {
    out.unknown = true;
    return;
  }
  for (std::string& n : *names) out.names.push_back(literal_word(std::move(n)));
}

// What the simple command `r` writes to its output, taken as names: printf's
// and echo's text, cat's files; anything else is unknown.
void output_names(const CommandReading& r, std::optional<char> delimiter, InputNames& out) {
  const auto& words = r.command.words;
  if (r.program_unknown || r.program_index >= words.size() || r.xargs_input) {
    out.unknown = true;
    return;
  }
  const std::vector<ShellWord> args(words.begin() + static_cast<std::ptrdiff_t>(r.program_index) + 1, words.end());
  if (auto printed = printed_text(r.program, args, out.printed_budget)) {
    add_names(*printed, delimiter, out);
    return;
  }
  if (r.program == "cat" && !args.empty()) {
    for (const ShellWord& a : args) {
      if (a.text.starts_with('-') || a.unknown()) {
        out.unknown = true;
        return;
      }
      out.lists.push_back(a);
    }
    return;
  }
  out.unknown = true;
}

void text_output_names(const std::string& command, std::optional<char> delimiter, InputNames& out) {
  const LexedCommand lexed = lex_shell(command);
  if (lexed.segments.size() != 1 || !lexed.segments.front().substitutions.empty()) {
    out.unknown = true;
    return;
  }
  output_names(read_command(lexed.segments.front().text), delimiter, out);
}

void list_source(const ShellWord& list, std::optional<char> delimiter, InputNames& out) {
  if (auto inner = substitution_text(list)) {
    text_output_names(*inner, delimiter, out);
  } else if (list.unknown() || list.glob || list.tilde) {
    out.unknown = true;
  } else {
    out.lists.push_back(list);
  }
}

}  // namespace

std::optional<std::vector<std::string>> list_names(std::string_view text, std::size_t limit,
                                                   std::optional<char> delimiter) {
  std::vector<std::string> out;
  auto add = [&](std::string name) {
    // A program opens a name as a C string: it ends at the first NUL.
    if (const std::size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) return true;
    out.push_back(std::move(name));
    return out.size() <= limit;
  };
  auto split = [&](char at) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(at, start);
      if (end == std::string_view::npos) end = text.size();
      if (!add(std::string(text.substr(start, end - start)))) return false;
      start = end + 1;
    }
    return true;
  };
  if (!split('\n') || !split('\0') || (delimiter && !split(*delimiter))) return std::nullopt;
  // xargs's own reading: blanks separate, quotes and backslashes escape.
  std::string word;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word.push_back(c);
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < text.size()) {
      word.push_back(text[++i]);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\0') {
      if (!add(std::exchange(word, {}))) return std::nullopt;
    } else {
      word.push_back(c);
    }
  }
  if (!add(std::move(word))) return std::nullopt;
  return out;
}

InputNames input_names(std::string_view command) { return input_names(collect(command, nullptr)); }

InputNames input_names(const Collected& c) {
  InputNames out;
  for (const Piece& p : c.pieces) {
    if (p.judged != Judged::Whole) continue;
    const std::vector<NameSource> sources = name_sources(p.reading);
    for (const NameSource& source : sources) {
      if (source.kind == NameSource::Kind::Unknown) {
        out.unknown = true;
        continue;
      }
      if (source.kind == NameSource::Kind::List) {
        list_source(source.list, source.delimiter, out);
        continue;
      }
      // The last redirection of standard input decides it.
      const ShellRedirection* in = nullptr;
      for (const ShellRedirection& r : p.reading.command.redirections) {
        if (r.feeds_stdin()) in = &r;
      }
      if (in && in->op == "<<<") {
        ShellWord text = in->target;
        add_names(text, source.delimiter, out);
      } else if (in && (in->op == "<<" || in->op == "<<-")) {
        bool literal = true;
        for (const ShellRedirection& r : p.reading.command.redirections) {
          if (r.op == "<<" || r.op == "<<-") literal = literal && r.target.quoted;
        }
        add_names(here_document_text(p.text, literal), source.delimiter, out);
      } else if (in && (in->op == "<" || in->op == "<>")) {
        list_source(in->target, source.delimiter, out);
      } else if (in) {
        out.unknown = true;  // another descriptor
      } else if (p.piped) {
        if (p.piped_from) {
          output_names(c.pieces[*p.piped_from].reading, source.delimiter, out);
        } else {
          out.unknown = true;
        }
      } else if (p.depth > 0) {
        // The input of the group, substitution or shell it runs in.
        out.unknown = true;
      }
    }
  }
  // A list another command of the same text may write first is not what
  // the disk shows now.
  if (!out.lists.empty() && c.pieces.size() > 1) out.unknown = true;
  return out;
}

}  // namespace velk::policy
