#include "policy/rule_targets.hpp"

#include <fnmatch.h>

#include <algorithm>

#include "policy/program_table.hpp"

namespace velk::policy {

std::vector<std::string_view> absolute_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    std::string_view seg = path.substr(i, end - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return segments;
}

std::string lexical_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::string out;
  for (std::string_view seg : absolute_segments(path)) {
    out.push_back('/');
    out.append(seg);
  }
  return out.empty() ? std::string("/") : out;
}

bool is_root_target(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // What is left may only be globs that take any name of some length:
  // *, **, ?*, [a-z]*; a literal character narrows them to a few names.
  for (std::string_view seg : absolute_segments(path)) {
    bool star = false;
    for (std::size_t k = 0; k < seg.size(); ++k) {
      if (seg[k] == '*') {
        star = true;
      } else if (seg[k] == '[') {
        std::size_t close = seg.find(']', k + 2);
        if (close == std::string_view::npos) return false;
        k = close;
      } else if (seg[k] != '?') {
        return false;
      }
    }
    if (!star) return false;
  }
  return true;
}

bool climbs_to_root(std::string_view path, bool cwd_may_be_root) {
  if (path.empty() || path.front() == '/') return false;
  bool climbed = false;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") {
      climbed = true;
    } else if (!seg.empty() && seg != ".") {
      if ((!climbed && !cwd_may_be_root) || !is_root_target("/" + std::string(seg))) return false;
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return climbed || cwd_may_be_root;
}

PathFound target_place(std::string_view path, const PathLookup* lookup) {
  if (!lookup) return {PathFound::Kind::Real, lexical_path(path)};
  // The directory part holds no glob: it is resolved; the glob components
  // (and ".." after them) are kept as written, to be read by is_root_target.
  std::size_t cut = path.size();
  const std::size_t glob = path.find_first_of("*?[");
  if (glob != std::string_view::npos) {
    const std::size_t slash = path.rfind('/', glob);
    cut = slash == std::string_view::npos ? 0 : slash;
  }
  // A plain name last is the entry itself, a link included (rm removes the
  // link, chown -R changes it): only the directory it stands in is resolved.
  if (glob == std::string_view::npos) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (!last.empty() && last != "." && last != "..") cut = slash == std::string_view::npos ? 0 : slash;
  }
  std::string_view head = path.substr(0, cut);
  std::string_view rest = path.substr(cut);
  if (head.empty() && !path.starts_with("/")) head = ".";
  if (head.empty()) head = "/";
  PathFound found = lookup->resolve(head);
  if (found.kind == PathFound::Kind::Anywhere || rest.empty()) return found;
  if (!rest.starts_with("/")) found.path.push_back('/');
  found.path.append(rest);
  if (found.kind != PathFound::Kind::Process) found.path = lexical_path(found.path);
  return found;
}

namespace {

// One component of a glob path: the slashes before it, and its text as an
// fnmatch pattern and as the name it is when it holds no glob.
struct GlobComponent {
  std::string slashes;
  std::string pattern;
  std::string literal;
  bool glob = false;
};

std::vector<GlobComponent> glob_components(std::string_view pattern) {
  std::vector<GlobComponent> out;
  GlobComponent cur;
  bool between = true;  // in the slashes before a component
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool escaped = pattern[i] == '\\' && i + 1 < pattern.size();
    const char c = escaped ? pattern[i + 1] : pattern[i];
    if (escaped) ++i;
    if (c == '/') {
      if (!between) {
        out.push_back(std::move(cur));
        cur = {};
        between = true;
      }
      cur.slashes.push_back('/');
      continue;
    }
    between = false;
    if (escaped) {
      cur.pattern.push_back('\\');
    } else if (c == '*' || c == '?' || c == '[') {
      cur.glob = true;
    }
    cur.pattern.push_back(c);
    cur.literal.push_back(c);
  }
  if (!between || !cur.slashes.empty()) out.push_back(std::move(cur));
  return out;
}

// `path`, as written from `base`, as the lookup takes it.
std::string from_base(std::string_view path, std::string_view base) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.starts_with('/')) return p;
  if (base.empty()) return p;
  return p.empty() ? std::string(base) : std::string(base) + "/" + p;
}

}  // namespace

std::optional<std::vector<std::string>> expand_disk_glob(std::string_view pattern, std::string_view base,
                                                         const PathLookup& lookup, GlobBudget& budget) {
  const std::vector<GlobComponent> components = glob_components(pattern);
  std::vector<std::string> paths = {""};
  bool globbed = false;
  bool last_listed = false;
  auto spend = [&](std::size_t bytes) {
    if (budget.names == 0 || bytes > budget.bytes) return false;
    --budget.names;
    budget.bytes -= bytes;
    return true;
  };
  for (std::size_t n = 0; n < components.size(); ++n) {
    GlobComponent c = components[n];
    // A name written after a glob is matched only where it is there (a
    // link leading nowhere included): it is looked up as a pattern of itself.
    if (!c.glob && globbed && n + 1 == components.size() && !c.literal.empty() && c.literal != "." &&
        c.literal != "..") {
      c.glob = true;
    }
    last_listed = c.glob;
    std::vector<std::string> next;
    for (const std::string& path : paths) {
      const std::string dir = path + c.slashes;
      if (!c.glob) {
        if (!spend(dir.size() + c.literal.size())) return std::nullopt;
        next.push_back(dir + c.literal);
        continue;
      }
      globbed = true;
      // Nothing matches below a name not there, or one the shell cannot
      // open (a file, a link loop).
      const std::string from = from_base(dir, base);
      if (lookup.resolve(from.empty() ? "." : from).kind == PathFound::Kind::Missing) continue;
      if (budget.listings == 0) return std::nullopt;
      --budget.listings;
      // More names than the budget has left end the listing there.
      const auto names = lookup.names_matching(from, c.pattern, budget.names);
      if (!names) return std::nullopt;
      for (const std::string& name : *names) {
        if (!spend(dir.size() + name.size())) return std::nullopt;
        next.push_back(dir + name);
      }
    }
    paths = std::move(next);
    if (paths.empty()) return paths;
  }
  if (!globbed) return std::vector<std::string>{};
  // "." and ".." after a glob are there where the folder before them is.
  if (!last_listed) {
    std::erase_if(paths, [&](const std::string& p) {
      return lookup.resolve(from_base(p, base)).kind == PathFound::Kind::Missing;
    });
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

namespace {

// The characters of `w`'s parts: its whole word, also when `w` holds only
// the value of an option written in it ("--chdir=DIR").
std::string parts_text(const ShellWord& w) {
  std::string text;
  for (const WordPart& part : w.parts) text += part.text;
  return text;
}

DirectoryMove move_to(const ShellWord& w) {
  if (w.unknown() || w.tilde) return {{}, true, {}};
  // A value glued to its option is a glob of the whole word, which the
  // shell expands before the program splits it: the command's words are
  // judged expanded too (see expanded_directory_moves); as written, the
  // value is the place.
  if (w.glob && parts_text(w) != w.text) return {w.text, false, {}};
  return {w.text, false, w.glob ? glob_pattern(w) : std::string()};
}

// A value glued to its option, as written: a glob in the word is judged
// on the command's expanded words (see expanded_directory_moves).
DirectoryMove glued_move(const ShellWord& w, std::string value) {
  if (w.tilde) return {{}, true, {}};
  return {std::move(value), false, {}};
}

// The moves of a program's own directory options, as the table gives
// them: a value given nowhere (nsenter -w: the target's own directory; a
// value a launcher in front appends) or an option only the shell decides
// is a place only the program knows.
void own_directory_moves(const ProgramFacts& facts, const std::vector<ShellWord>& words, std::size_t from,
                         std::vector<DirectoryMove>& out) {
  for (const OptionRead& o : read_program_options(facts, words, from)) {
    if (!o.may_have(OptionRole::Directory)) continue;
    if (o.unknown() || o.options.size() > 1 || !o.has_value) {
      out.push_back({{}, true, {}});
    } else if (o.glued) {
      out.push_back(glued_move(words[o.word], o.value_text));
    } else {
      out.push_back(move_to(words[o.value_word]));
    }
  }
}

// Whether `path` holds a text a launcher in front fills in when it runs.
bool holds_run_time_text(std::string_view path, const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return !t.empty() && path.find(t) != std::string_view::npos; });
}

}  // namespace

std::vector<DirectoryMove> directory_moves(const CommandReading& r, bool cdpath) {
  std::vector<DirectoryMove> out;
  const auto& words = r.command.words;
  for (const ShellWord& w : r.directories) out.push_back(move_to(w));
  // Launchers whose command the judge does not read, among the words (as
  // the program, or a later command's): nsenter, tmux, bwrap, systemd-run.
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (words[k].unknown() || k == r.program_index) continue;
    const ProgramFacts* facts = program_facts(program_base_name(words[k].text));
    if (facts && facts->launches == Launches::Unread && facts->next_runs_in == NextRunsIn::DirectoryOption) {
      own_directory_moves(*facts, words, k + 1, out);
    }
  }
  if (!r.program_unknown && r.program_index < words.size()) {
    const ProgramFacts* facts = program_facts(r.program);
    if (facts && facts->has_option_role(OptionRole::Directory) && facts->launches != Launches::Read) {
      own_directory_moves(*facts, words, r.program_index + 1, out);
    }
    // A program it launches runs in each match's parent (find -execdir,
    // -okdir), a place only find knows as it runs.
    if (facts && facts->next_runs_in == NextRunsIn::EachMatchParent) {
      for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
        if (words[k].unknown() || words[k].text == "-execdir" || words[k].text == "-okdir") {
          out.push_back({{}, true, {}});
          break;
        }
      }
    }
    // A command find runs may move where only find knows ("env -C {}").
    if (r.place_at_run_time) out.push_back({{}, true, {}});
    // cmake -E chdir DIR CMD...: CMD runs in DIR; with DIR not written yet,
    // in what a launcher in front appends.
    if (facts && facts->next_runs_in == NextRunsIn::ChdirSubcommand) {
      if (auto launch = chdir_launch(words, r.program_index)) {
        out.push_back(launch->unknown ? DirectoryMove{{}, true, {}} : move_to(words[launch->directory]));
      } else if (r.appends_words && r.program_index + 1 < words.size()) {
        out.push_back({{}, true, {}});
      }
    }
  }
  // A place holding what a launcher fills in when it runs (xargs -I {},
  // parallel's {}, find's {}) is known only then.
  if (!r.run_time_texts.empty()) {
    for (DirectoryMove& m : out) {
      if (!m.unknown && holds_run_time_text(m.path, r.run_time_texts)) m = {{}, true, {}};
    }
  }
  const std::string& p = r.program;
  // popd and pushd's stack rotations go back to places an earlier command
  // may have stacked.
  if (p == "popd") out.push_back({{}, true});
  if (p != "cd" && p != "pushd") return out;
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    const ShellWord& w = words[k];
    if (w.unknown() || w.tilde) {
      out.push_back({{}, true});
      return out;
    }
    const std::string& t = w.text;
    if (t == "--") continue;
    if (t == "-" || (p == "pushd" && (t.starts_with('+') || (t.size() >= 2 && t[0] == '-' && t[1] >= '0' && t[1] <= '9')))) {
      out.push_back({{}, true});
      return out;
    }
    if (t.size() >= 2 && t[0] == '-') continue;
    // A relative name is looked up in CDPATH first when the command sets one.
    const bool searched = cdpath && !t.starts_with('/') && !t.starts_with("./") && !t.starts_with("../") &&
                          t != "." && t != "..";
    out.push_back(searched ? DirectoryMove{{}, true, {}} : move_to(w));
    return out;
  }
  // cd alone goes home; pushd alone swaps with the place stacked before.
  out.push_back({{}, true});
  return out;
}

std::optional<std::vector<DirectoryMove>> expanded_directory_moves(const CommandReading& r, bool cdpath,
                                                                   std::string_view base, const PathLookup& lookup,
                                                                   GlobBudget& budget, bool names_made) {
  std::vector<ShellWord> words;
  bool any = false;
  // A word the disk could not tell, where it may be a working-directory
  // option or its value: in front of the program (a prefix command's), or
  // among the words of a program or launcher that takes one.
  bool unknown = false;
  bool takes_directory = r.program == "cd" || r.program == "pushd";
  if (const ProgramFacts* facts = program_facts(r.program)) {
    takes_directory = takes_directory || facts->has_option_role(OptionRole::Directory) ||
                      facts->next_runs_in != NextRunsIn::Here;
  }
  for (const ShellWord& w : r.command.words) {
    if (w.unknown()) continue;
    const ProgramFacts* facts = program_facts(program_base_name(w.text));
    takes_directory = takes_directory || (facts && facts->launches == Launches::Unread &&
                                          facts->next_runs_in == NextRunsIn::DirectoryOption);
  }
  for (std::size_t k = 0; k < r.command.words.size(); ++k) {
    const ShellWord& w = r.command.words[k];
    // Past the program, only a program that takes a directory reads its words as one.
    if (!w.glob || w.unknown() || (k > r.program_index && !takes_directory)) {
      words.push_back(w);
      continue;
    }
    const std::optional<std::vector<std::string>> names = expand_disk_glob(glob_pattern(w), base, lookup, budget);
    // What another command of the text makes may be matched too (a program
    // word is judged as a program elsewhere).
    if (names_made && k != r.program_index) unknown = true;
    if (!names) {
      ShellWord decided_later = w;
      decided_later.expands = true;
      words.push_back(std::move(decided_later));
      unknown = true;
      continue;
    }
    if (names->empty()) {
      words.push_back(w);
      continue;
    }
    any = true;
    for (const std::string& name : *names) words.push_back(quoted_word(name));
  }
  std::vector<DirectoryMove> moves;
  if (unknown) moves.push_back({{}, true, {}});
  if (!any) return moves.empty() ? std::nullopt : std::optional(std::move(moves));
  CommandReading e = r;
  e.command.words = std::move(words);
  PrefixSkip skip = skip_command_prefixes(e.command.words, 0);
  e.program_index = skip.split_string ? e.command.words.size() : skip.program;
  e.directories = std::move(skip.directories);
  e.program_unknown = e.program_index < e.command.words.size() && e.command.words[e.program_index].unknown();
  e.program = e.program_index < e.command.words.size() && !e.program_unknown
                  ? program_base_name(e.command.words[e.program_index].text)
                  : std::string();
  for (DirectoryMove& m : directory_moves(e, cdpath)) moves.push_back(std::move(m));
  return moves;
}

bool moves_to_root(const DirectoryMove& move, const PathLookup* lookup) {
  if (move.unknown) return true;
  const std::string& path = move.path;
  if (is_root_target(path) || climbs_to_root(path)) return true;
  if (!lookup || path.empty()) return false;
  const PathFound found = lookup->resolve(path);
  return found.kind == PathFound::Kind::Anywhere || (found.kind == PathFound::Kind::Real && found.path == "/");
}

ShellWord quoted_word(std::string text) {
  ShellWord w;
  w.text = std::move(text);
  w.raw = w.text;
  w.quoted = true;
  w.parts = {{WordPart::Kind::Quoted, w.text}};
  return w;
}

std::string glob_pattern(const ShellWord& word) {
  std::string pattern;
  for (const WordPart& part : word.parts) {
    for (char c : part.text) {
      if (part.kind != WordPart::Kind::Plain) pattern.push_back('\\');
      pattern.push_back(c);
    }
  }
  return pattern;
}

bool glob_may_name(const ShellWord& word, std::string_view base) {
  std::string pattern = glob_pattern(word);
  const std::size_t slash = pattern.rfind('/');
  if (slash != std::string::npos) pattern.erase(0, slash + 1);
  const std::string name(base);
  return ::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

std::optional<std::vector<std::string>> program_glob_names(const ShellWord& word, const PathLookup* lookup) {
  if (!lookup) return std::nullopt;
  const std::string pattern = glob_pattern(word);
  const std::size_t slash = pattern.rfind('/');
  const std::string base = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
  std::string dir;
  if (slash != std::string::npos) {
    const std::string_view written = std::string_view(pattern).substr(0, slash == 0 ? 1 : slash);
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (written[i] == '\\' && i + 1 < written.size()) {
        dir.push_back(written[++i]);
      } else if (written[i] == '*' || written[i] == '?' || written[i] == '[') {
        return std::nullopt;
      } else {
        dir.push_back(written[i]);
      }
    }
  }
  return lookup->names_matching(dir, base);
}

}  // namespace velk::policy
