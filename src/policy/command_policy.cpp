#include "policy/command_policy.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/utf8.hpp"
#include "policy/builtin_rules.hpp"
#include "policy/command_collection.hpp"
#include "policy/input_names.hpp"
#include "policy/curl_words.hpp"
#include "policy/file_urls.hpp"
#include "policy/heredoc_bodies.hpp"
#include "policy/printed_text.hpp"
#include "policy/program_table.hpp"
#include "policy/rule_targets.hpp"
#include "policy/shell_lexer.hpp"
#include "policy/url_globs.hpp"

namespace velk::policy {
namespace {

constexpr std::string_view kDenyRulePrefix = "Command matches deny rule: ";

bool is_ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

using core::ascii_lower;

// The first word of a pattern.
std::string_view first_word(std::string_view pattern) {
  std::string_view t = core::trim_unicode_space(pattern);
  std::size_t end = 0;
  while (end < t.size() && !is_ascii_space(t[end])) ++end;
  return t.substr(0, end);
}

// The first word of a deny pattern, when it names a program: a later word
// matching it starts a command the pattern may refuse.
std::vector<CompiledGlob> deny_programs(const std::vector<std::string>& patterns) {
  std::vector<CompiledGlob> out;
  for (const std::string& p : patterns) {
    const std::string_view first = first_word(p);
    // A leading "*" already reaches into every later word of the text.
    if (first.empty() || first.front() == '*') continue;
    if (auto g = compile_policy_glob(first)) out.push_back(std::move(*g));
  }
  return out;
}


// Where the simple commands of `c` may stand: every place a cd, pushd or
// launcher of the command moves to, taken one after another from the
// working directory and from each such place (a set: the rules judge a
// relative target from each), with "cd a/.." read both as the shell reads
// it (lexically) and as the disk does.
// A shopt of the command that may turn on an option under which a cd goes
// elsewhere than it names (cdable_vars, cdspell): any shopt naming an option
// not known to leave cd alone, or one decided when the shell runs.
bool may_redirect_cd(const Collected& c) {
  static constexpr std::string_view kLeavesCdAlone[] = {
      "-s", "-u", "-q", "-p", "--", "dotglob", "extglob", "globstar", "nocaseglob", "nullglob", "failglob",
      "nocasematch", "lastpipe", "inherit_errexit", "expand_aliases", "checkwinsize", "histappend"};
  for (const Piece& p : c.pieces) {
    if (p.reading.program != "shopt" && !p.reading.program_unknown) continue;
    const auto& words = p.reading.command.words;
    for (std::size_t k = p.reading.program_index + 1; k < words.size(); ++k) {
      if (words[k].unknown() || words[k].glob ||
          std::find(std::begin(kLeavesCdAlone), std::end(kLeavesCdAlone), words[k].text) == std::end(kLeavesCdAlone)) {
        return true;
      }
    }
  }
  return false;
}

// Which pieces are simple commands the shell runs of its own: a top-level
// one, the text of a substitution in another ($(…), `…`, <(…), >(…)), that
// is a text found right after one of those openers in an earlier piece read
// at a lesser depth, or one read again with the program a hash gives its
// name; not the same text read again, nor a text opened from a command's own
// words (a launcher's command, a word read as a command for safety), which is
// that command.
// Each text is compared by content once: earlier texts by a hash set, and
// the places after an opener by hashes of their substrings (one per length a
// deeper text has), so the cost grows with the texts' length and not with the
// count of pairs of pieces.
std::vector<bool> own_commands(const Collected& c) {
  const std::size_t n = c.pieces.size();
  std::vector<bool> out(n, false);
  // The first piece of each text; a later one of the same text is not its own.
  std::unordered_set<std::string_view> earlier;
  // Deeper pieces whose text must be looked for after an opener: by length.
  std::unordered_map<std::size_t, std::vector<std::size_t>> deeper;
  std::size_t last_deeper = 0;
  bool any_deeper = false;
  for (std::size_t i = 0; i < n; ++i) {
    const Piece& p = c.pieces[i];
    const bool first = earlier.insert(p.text).second;
    if (!first || core::trim_unicode_space(p.text).empty()) continue;
    if (p.depth == 0 || p.rehashed) {
      out[i] = true;
    } else {
      deeper[p.text.size()].push_back(i);
      any_deeper = true;
      last_deeper = i;
    }
  }
  if (!any_deeper) return out;
  // Polynomial hashes modulo 2^61-1 with a base drawn once per process, so
  // no text can be made to collide on purpose; a match is still compared.
  constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;
  static const std::uint64_t base = [] {
    std::random_device rd;
    return (((std::uint64_t{rd()} << 32) ^ rd()) % (kMod - 1024)) + 512;
  }();
  auto mul = [](std::uint64_t a, std::uint64_t b) {
    __extension__ using Wide = unsigned __int128;
    const Wide m = static_cast<Wide>(a) * b;
    std::uint64_t r = static_cast<std::uint64_t>(m & kMod) + static_cast<std::uint64_t>(m >> 61);
    return r >= kMod ? r - kMod : r;
  };
  auto add = [](std::uint64_t a, std::uint64_t b) { return a + b >= kMod ? a + b - kMod : a + b; };
  auto hash_of = [&](std::string_view t) {
    std::uint64_t h = 0;
    for (unsigned char ch : t) h = add(mul(h, base), ch + 1u);
    return h;
  };
  // The lengths asked for, their base powers, and each deeper text's hash.
  std::vector<std::size_t> lengths;
  for (const auto& [length, _] : deeper) lengths.push_back(length);
  std::sort(lengths.begin(), lengths.end());
  std::vector<std::uint64_t> power;  // base to the power of each length
  for (std::size_t length : lengths) {
    std::uint64_t pw = 1, b = base;
    for (std::size_t e = length; e > 0; e >>= 1) {
      if (e & 1) pw = mul(pw, b);
      b = mul(b, b);
    }
    power.push_back(pw);
  }
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> wanted;  // hash (with its length) -> pieces
  auto key = [&](std::uint64_t h, std::size_t length) { return h ^ (std::uint64_t{length} * 0x9E3779B97F4A7C15ULL); };
  for (const auto& [length, pieces] : deeper) {
    for (std::size_t i : pieces) wanted[key(hash_of(c.pieces[i].text), length)].push_back(i);
  }
  std::vector<std::uint64_t> prefix;
  for (std::size_t j = 0; j < last_deeper; ++j) {
    const std::string& t = c.pieces[j].text;
    std::vector<std::size_t> openers;  // the places right after "$(", "`", "<(" or ">("
    for (std::size_t at = 1; at < t.size(); ++at) {
      if (t[at - 1] == '`' || (at >= 2 && t[at - 1] == '(' && (t[at - 2] == '$' || t[at - 2] == '<' || t[at - 2] == '>'))) {
        openers.push_back(at);
      }
    }
    if (openers.empty()) continue;
    prefix.assign(t.size() + 1, 0);
    for (std::size_t k = 0; k < t.size(); ++k) prefix[k + 1] = add(mul(prefix[k], base), static_cast<unsigned char>(t[k]) + 1u);
    for (std::size_t at : openers) {
      for (std::size_t l = 0; l < lengths.size() && at + lengths[l] <= t.size(); ++l) {
        const std::size_t length = lengths[l];
        const std::uint64_t h = add(prefix[at + length], kMod - mul(prefix[at], power[l]));
        const auto found = wanted.find(key(h, length));
        if (found == wanted.end()) continue;
        for (std::size_t i : found->second) {
          const Piece& p = c.pieces[i];
          if (out[i] || j >= i || c.pieces[j].depth >= p.depth || p.text.size() != length) continue;
          if (std::string_view(t).substr(at, length) == p.text) out[i] = true;
        }
      }
    }
  }
  return out;
}

// Whether a piece may make links: a program the table does not know may,
// where the shell runs it; in a text judged for refusals only (words another
// program may run) only a program known to make links counts.
bool piece_makes_links(const Piece& p) {
  if (!makes_links(p.reading)) return false;
  return p.judged == Judged::Whole || p.reading.program_unknown || program_facts(p.reading.program) != nullptr;
}

// Which pieces may make names on disk (makes_names), each simple command once.
std::vector<bool> name_makers(const Collected& c, const std::vector<bool>& own) {
  std::vector<bool> out(c.pieces.size(), false);
  for (std::size_t i = 0; i < c.pieces.size(); ++i) out[i] = own[i] && makes_names(c.pieces[i].reading);
  return out;
}

RuleContext where_commands_stand(const Collected& c, const std::vector<bool>& own, std::string_view command,
                                 const PathLookup* paths, const SessionView* session) {
  RuleContext context;
  context.lookup = paths;
  const bool cdpath = command.find("CDPATH") != std::string_view::npos || (session && session->cdpath);
  std::vector<DirectoryMove> moves;
  std::vector<std::size_t> move_pieces;  // the piece each move comes from
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    for (DirectoryMove& m : directory_moves(c.pieces[i].reading, cdpath)) {
      moves.push_back(std::move(m));
      move_pieces.push_back(i);
    }
  }
  // Under cdable_vars or cdspell a cd may go to a place its word does not name.
  if (!moves.empty() && ((session && session->cd_elsewhere) || may_redirect_cd(c))) {
    context.cwd_unknown = true;
    context.cwd_may_be_root = true;
  }
  auto judge_move = [&](const DirectoryMove& m) {
    context.cwd_unknown = context.cwd_unknown || m.unknown;
    context.cwd_may_be_root = context.cwd_may_be_root || moves_to_root(m, paths);
  };
  for (const DirectoryMove& m : moves) judge_move(m);
  constexpr std::size_t kMaxDirectories = 16;
  if (!paths) return context;
  // A glob of a move may match a name another command of the text makes.
  const std::vector<bool> makers = name_makers(c, own);
  const auto maker_count = static_cast<std::size_t>(std::count(makers.begin(), makers.end(), true));
  const auto pieces = static_cast<std::size_t>(std::count(own.begin(), own.end(), true));
  const bool names_made = maker_count > 0 && pieces > 1;
  // Whether a link may be made before the move of piece `at` runs: by a
  // piece written before it; by any when the text may run its commands in
  // another order or again (a loop, a function, a group, a trap, eval).
  const bool any_order = command.find_first_of("({") != std::string_view::npos ||
                         std::any_of(c.pieces.begin(), c.pieces.end(), [](const Piece& p) {
                           const auto& words = p.reading.command.words;
                           return std::any_of(words.begin(), words.end(), [](const ShellWord& w) {
                             for (std::string_view k : {"for", "while", "until", "select", "function", "trap", "eval",
                                                        "source", ".", "alias", "do"}) {
                               if (w.text == k) return true;
                             }
                             return false;
                           });
                         });
  // The top-level commands come first among the pieces, in the order they
  // run; a text opened from one (a shell's -c string, a substitution) counts
  // wherever it stands. (The first top-level piece that makes links, and
  // whether any piece does, once: a move asks for each.)
  std::size_t first_link_maker = c.pieces.size();
  bool deep_link_maker = false;
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    if (!piece_makes_links(c.pieces[i])) continue;
    first_link_maker = std::min(first_link_maker, i);
    deep_link_maker = deep_link_maker || c.pieces[i].depth > 0;
  }
  const bool any_link_maker = first_link_maker < c.pieces.size();
  auto links_before = [&](std::size_t at) {
    return deep_link_maker || (any_link_maker && (any_order || first_link_maker < at));
  };
  const PathFound start = paths->resolve(".");
  auto add = [&](const PathFound& to) {
    if (to.kind == PathFound::Kind::Anywhere) context.cwd_unknown = true;
    if ((to.kind != PathFound::Kind::Real && to.kind != PathFound::Kind::Process) || to.path == start.path || context.cwds.size() >= kMaxDirectories ||
        std::find(context.cwds.begin(), context.cwds.end(), to.path) != context.cwds.end()) {
      return;
    }
    context.cwds.push_back(to.path);
    if (to.kind == PathFound::Kind::Real && to.path == "/") context.cwd_may_be_root = true;
  };
  GlobBudget budget;
  auto place = [&](const DirectoryMove& m, std::size_t from_piece) {
    const bool links_may_be_made = links_before(from_piece);
    if (m.unknown || m.path.empty()) return;
    std::vector<std::string> bases = {start.path};
    if (!m.path.starts_with('/')) bases.insert(bases.end(), context.cwds.begin(), context.cwds.end());
    for (const std::string& base : bases) {
      std::vector<std::string> paths_there = {m.path};
      // cd /de? goes where the glob leads (the first name it matches).
      if (!m.pattern.empty()) {
        const auto names = expand_disk_glob(m.pattern, base, *paths, budget);
        // It may also match a name another command of the text makes.
        if (names_made) {
          context.cwd_unknown = true;
          context.cwd_may_be_root = true;
          context.moves_into_made = true;
        }
        if (!names) {
          context.cwd_unknown = true;
          context.cwd_may_be_root = true;
          continue;
        }
        paths_there.insert(paths_there.end(), names->begin(), names->end());
      }
      for (const std::string& path : paths_there) {
        const std::string there = path.starts_with('/') ? path : base + "/" + path;
        const PathFound found = paths->resolve(there);
        // A place not there yet that another command of the text may make:
        // judged from where its name leads as written, unless a command of
        // the text may make links, which could lead it anywhere.
        if (names_made && found.kind == PathFound::Kind::Missing) {
          if (links_may_be_made || context.cwds.size() >= kMaxDirectories) {
            context.cwd_unknown = true;
            context.moves_into_made = true;
          } else if (std::find(context.cwds.begin(), context.cwds.end(), found.path) == context.cwds.end()) {
            context.cwds.push_back(found.path);
          }
        }
        add(found);
        add(paths->resolve(lexical_path(there)));
      }
    }
  };
  for (std::size_t k = 0; k < moves.size(); ++k) place(moves[k], move_pieces[k]);
  // The words as the shell expands their globs, standing in each place the
  // command may stand (a glued value "--chdir=o*", or an option itself,
  // may become another place).
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> bases = {""};
    bases.insert(bases.end(), context.cwds.begin(), context.cwds.end());
    for (const std::string& base : bases) {
      for (const Piece& p : c.pieces) {
        const auto expanded = expanded_directory_moves(p.reading, cdpath, base, *paths, budget, names_made);
        if (!expanded) continue;
        if (names_made && std::any_of(expanded->begin(), expanded->end(),
                                      [](const DirectoryMove& m) { return m.unknown; })) {
          context.moves_into_made = true;
        }
        const auto at = static_cast<std::size_t>(&p - c.pieces.data());
        for (const DirectoryMove& m : *expanded) {
          judge_move(m);
          place(m, at);
        }
      }
    }
  }
  return context;
}

// A text that may turn on an option under which a glob may vanish (leaving
// find, say, no path: it starts at ".") or a cd may go elsewhere than it
// names, and that holds a glob or a cd: its words are not the ones judged.
bool turns_on_word_options(const Collected& c, std::string_view command) {
  static constexpr std::string_view kOptions[] = {"nullglob", "cdable_vars", "cdspell"};
  if (std::none_of(std::begin(kOptions), std::end(kOptions),
                   [&](std::string_view o) { return command.find(o) != std::string_view::npos; })) {
    return false;
  }
  return std::any_of(c.pieces.begin(), c.pieces.end(), [](const Piece& p) {
    const std::string& prog = p.reading.program;
    if (prog == "cd" || prog == "pushd" || prog == "popd") return true;
    return std::any_of(p.reading.command.words.begin(), p.reading.command.words.end(),
                       [](const ShellWord& w) { return w.glob; });
  });
}

// Words of the session's state that make a command something else than it
// reads as: a program or prefix command that is a function or a hashed
// path, a word that is an alias; and what would let a later report lie
// (a function named builtin, enable, exec of another program).
bool rebound_by_session(const Collected& c, std::string_view command, const SessionView* session) {
  for (const Piece& p : c.pieces) {
    const auto& words = p.reading.command.words;
    const std::size_t last = std::min(p.reading.program_index + 1, words.size());
    for (std::size_t k = 0; k < words.size(); ++k) {
      const std::string& t = words[k].text;
      if (k < last && (t == "enable" || (t == "exec" && k + 1 < words.size()))) return true;
      if (!session) continue;
      if (k < last && std::find(session->functions.begin(), session->functions.end(), t) != session->functions.end()) {
        return true;
      }
      if (k < last && session->hashed_elsewhere && session->hashed_elsewhere(t)) return true;
      if (std::find(session->aliases.begin(), session->aliases.end(), t) != session->aliases.end()) return true;
    }
  }
  if (command.find("builtin") != std::string_view::npos) {
    const auto defined = shell_function_definitions(command, 64);
    if (!defined) return true;
    for (const ShellFunction& f : *defined) {
      if (f.name.find("builtin") != std::string::npos) return true;
    }
  }
  return false;
}

// An assignment word NAME=value whose value cannot help name a protected
// file: PATH's (folders searched for programs) and a prompt's, or one whose
// known characters hold no ".", "env", "proc", "fd" or "std".
bool assigned_value_names_nothing(const ShellWord& w) {
  const std::size_t eq = w.text.find('=');
  if (eq == std::string::npos) return false;
  const std::string_view name = std::string_view(w.text).substr(0, eq);
  if (name == "PATH" || name == "PS0" || name == "PS1" || name == "PS2") return true;
  std::string known;
  for (const WordPart& part : w.parts) {
    if (part.kind != WordPart::Kind::Unknown) known += ascii_lower(part.text);
  }
  known = known.substr(std::min(known.size(), eq + 1));
  for (std::string_view piece : {".", "env", "proc", "fd", "std"}) {
    if (known.find(piece) != std::string::npos) return false;
  }
  return true;
}

// Where the shell finds program `name` along `path`: in one of the system's
// folders (or nowhere) is true; in another folder, a relative one, one
// whose entry the disk cannot tell, or one where the command may make the
// name first, false.
bool found_in_system_folder(std::string_view path, const std::string& name, const PathLookup& paths, bool names_made) {
  static constexpr std::string_view kSystem[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                 "/usr/bin",        "/sbin",          "/bin"};
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    std::string dir(path.substr(start, end - start));
    start = end + 1;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!dir.starts_with('/')) return false;
    const PathFound found = paths.resolve(dir + "/" + name);
    const bool system = std::find(std::begin(kSystem), std::end(kSystem), dir) != std::end(kSystem);
    if (found.kind == PathFound::Kind::Real) return system;
    if (found.kind != PathFound::Kind::Missing || (!system && names_made)) return false;
  }
  return true;
}

}  // namespace

Standing where_it_stands(const Collected& read, std::string_view command, const PathLookup& paths,
                         const SessionView* session) {
  const RuleContext context = where_commands_stand(read, own_commands(read), command, &paths, session);
  Standing out{{paths.resolve(".").path}, context.cwd_unknown};
  out.directories.insert(out.directories.end(), context.cwds.begin(), context.cwds.end());
  return out;
}

std::vector<std::string> working_directories(const Collected& read, std::string_view command, const PathLookup& paths,
                                             const SessionView* session) {
  return where_it_stands(read, command, paths, session).directories;
}

std::vector<std::string> working_directories(std::string_view command, const PathLookup& paths,
                                             const SessionView* session) {
  return working_directories(collect(command, nullptr), command, paths, session);
}

bool stands_somewhere_unknown(std::string_view command, const PathLookup& paths, const SessionView* session) {
  const Collected read = collect(command, nullptr);
  return where_commands_stand(read, own_commands(read), command, &paths, session).cwd_unknown;
}

CommandPolicy::CommandPolicy(const PolicySettings& settings)
    : enabled_(settings.enabled),
      allow_(compile_list(settings.allow)),
      deny_(compile_list(settings.deny)),
      require_approval_(compile_list(settings.require_approval)),
      deny_programs_(deny_programs(settings.deny)) {}

bool CommandPolicy::may_be_denied(const CommandReading& reading, const ShellWord* program_glob) const {
  const auto& words = reading.command.words;
  std::string rest;
  for (std::size_t k = reading.program_index + 1; k < words.size(); ++k) rest += " " + words[k].text;
  for (const CompiledGlob& g : deny_) {
    const std::string_view first = first_word(g.source);
    // A pattern that starts with a glob already matched the text as written.
    if (first.empty() || first.find_first_of("*?") != std::string_view::npos) continue;
    if (program_glob && !glob_may_name(*program_glob, ascii_lower(first))) continue;
    if (g.matches(std::string(first) + rest)) return true;
  }
  return false;
}

PolicyDecision CommandPolicy::check_segment(const Piece& piece, const RuleContext& context,
                                           bool& needs_approval) const {
  const CommandReading& reading = piece.reading;
  std::string_view segment = core::trim_unicode_space(piece.text);
  const std::string& normal = reading.normalized;
  auto matches = [&](const CompiledGlob& g) { return g.matches(segment) || (!normal.empty() && g.matches(normal)); };
  for (const CompiledGlob& g : deny_) {
    if (matches(g)) return PolicyDecision::deny(std::string(kDenyRulePrefix) + g.source);
  }
  for (const std::string& text : {ascii_lower(segment), ascii_lower(normal)}) {
    if (auto reason = text_rules(text)) return PolicyDecision::deny(std::string(*reason));
  }
  RuleHit hit = word_rules(reading, context);
  if (hit.fires == Fires::Yes) return PolicyDecision::deny(std::string(hit.reason));
  if (hit.fires == Fires::Maybe) needs_approval = true;
  if (piece.judged == Judged::LaterCommand && reading.shell_unjudged) needs_approval = true;
  // A program word with glob characters runs what it expands to when the
  // shell runs it: a rule or deny pattern that would fire were it one of the
  // programs it may name leaves it to a person.
  const auto& words = reading.command.words;
  if (!reading.program_unknown && reading.program_index < words.size() && words[reading.program_index].glob) {
    const ShellWord& word = words[reading.program_index];
    CommandReading as = reading;
    // mkfs formats only a device named among its words.
    bool device = false;
    for (std::size_t k = reading.program_index + 1; k < words.size(); ++k) {
      device = device || words[k].unknown() || words[k].text.starts_with("/dev/");
    }
    for (std::string_view p : rule_program_names()) {
      if (!glob_may_name(word, p) || (p.starts_with("mkfs") && !device)) continue;
      as.program = std::string(p);
      if (word_rules(as, context).fires != Fires::No) needs_approval = true;
    }
    if (may_be_denied(reading, &word)) needs_approval = true;
    // Where the disk tells what the last component expands to, each program
    // it names is judged as the program: any that a rule or deny pattern
    // refuses refuses the command.
    if (auto names = program_glob_names(word, context.lookup)) {
      std::string rest;
      for (std::size_t k = reading.program_index + 1; k < words.size(); ++k) rest += " " + words[k].text;
      for (const std::string& name : *names) {
        for (const CompiledGlob& g : deny_) {
          if (g.matches(name + rest)) return PolicyDecision::deny(std::string(kDenyRulePrefix) + g.source);
        }
        as.program = program_base_name(name);
        const RuleHit h = word_rules(as, context);
        if (h.fires == Fires::Yes) return PolicyDecision::deny(std::string(h.reason));
      }
    }
  }
  // A program a launcher supplies when it runs (xargs -I, find -exec {})
  // may be the one a rule or deny pattern refuses.
  for (const std::string& text : reading.supplied_program) {
    CommandReading supplied = read_command(text);
    supplied.program_unknown = true;
    supplied.xargs_input = supplied.xargs_input || reading.xargs_input;
    if (may_be_rule_program(supplied) || may_be_denied(supplied, nullptr)) needs_approval = true;
  }
  // A program decided only when the shell runs may be the one a built-in
  // rule or a deny pattern refuses, in a later command and in a text another
  // program may run alike.
  if (piece.judged != Judged::Whole && reading.program_unknown &&
      (may_be_rule_program(reading) || may_be_denied(reading, nullptr))) {
    needs_approval = true;
  }
  if (piece.judged != Judged::Whole) return PolicyDecision::allow();
  if (reading.program_unknown || reading.shell_unjudged) needs_approval = true;
  if (std::any_of(require_approval_.begin(), require_approval_.end(), matches)) needs_approval = true;
  // A normalised form never allows: only the segment as written can.
  if (!any_match(allow_, segment)) needs_approval = true;
  return PolicyDecision::allow();
}

PolicyDecision CommandPolicy::check(std::string_view command, const PathLookup* paths,
                                   const SessionView* session) const {
  if (!enabled_ || command.size() > kMaxJudgedCommandBytes) return PolicyDecision::require_approval();
  return check(read(command), command, paths, session);
}

Collected CommandPolicy::read(std::string_view command) const {
  // (too long to judge, or no rules: only what the shell runs is read)
  return collect(command, enabled_ && command.size() <= kMaxJudgedCommandBytes ? &deny_programs_ : nullptr);
}

PolicyDecision CommandPolicy::check(const Collected& read, std::string_view command, const PathLookup* paths,
                                   const SessionView* session) const {
  if (!enabled_ || command.size() > kMaxJudgedCommandBytes) return PolicyDecision::require_approval();
  const Collected& c = read;
  if (c.fork_bomb) return PolicyDecision::deny(std::string(kForkBomb));
  bool needs_approval = (session && session->unknown) || rebound_by_session(c, command, session) ||
                        turns_on_word_options(c, command);
  bool checked = false;
  const std::vector<bool> own = own_commands(c);
  RuleContext context = where_commands_stand(c, own, command, paths, session);
  // Its reads are judged from where it stands: unknown, a person decides.
  if (context.moves_into_made) needs_approval = true;
  bool nested_links = std::any_of(c.pieces.begin(), c.pieces.end(),
                                  [](const Piece& p) { return p.depth > 0 && piece_makes_links(p); });
  bool earlier_links = false;
  // Globs may match names that another command of the text makes (in any
  // order: a loop runs a later command first).
  // (Only the disk's globs depend on it: none without a lookup.)
  const std::vector<bool> makers = paths ? name_makers(c, own) : std::vector<bool>(c.pieces.size(), false);
  const auto maker_count = static_cast<std::size_t>(std::count(makers.begin(), makers.end(), true));
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    const Piece& p = c.pieces[i];
    if (core::trim_unicode_space(p.text).empty()) continue;
    checked = checked || p.judged == Judged::Whole;
    context.links_made = nested_links || earlier_links;
    context.names_made = maker_count > (makers[i] ? 1u : 0u);
    PolicyDecision d = check_segment(p, context, needs_approval);
    if (d.kind == PolicyDecision::Kind::Deny) return d;
    earlier_links = earlier_links || piece_makes_links(p);
  }
  // A PATH the command sets, or the shell's own changed one: a program of a
  // built-in rule or a deny pattern may be another program of that name.
  for (const Piece& p : c.pieces) {
    // (a shell another program starts may be an interactive one)
    if (p.reading.prompt_unjudged &&
        (p.judged == Judged::LaterCommand || (p.judged == Judged::Whole && !(session && session->prompts_unused)))) {
      needs_approval = true;
    }
  }
  const bool path_changed = c.path_changed || (session && session->sourced_path);
  if (path_changed || (session && session->path)) {
    for (const Piece& p : c.pieces) {
      const CommandReading& r = p.reading;
      const auto& words = r.command.words;
      if (p.judged != Judged::Whole || r.program_unknown || r.program_index >= words.size()) continue;
      const std::string& word = words[r.program_index].text;
      if (word.find('/') != std::string::npos || (!is_rule_program(r.program) && !any_match(deny_programs_, r.program))) {
        continue;
      }
      if (path_changed || !paths || !found_in_system_folder(*session->path, word, *paths, maker_count > 0)) {
        needs_approval = true;
      }
    }
  }
  if (!checked || needs_approval || c.uncertain || c.variable) return PolicyDecision::require_approval();
  for (const Piece& p : c.pieces) {
    if (p.judged != Judged::Whole) continue;
    const std::string& prog = p.reading.program;
    if (prog == "source" || prog == ".") {
      // A file whose text was judged on its own.
      const auto& words = p.reading.command.words;
      if (session && !p.reading.program_unknown && p.reading.program_index + 2 == words.size() &&
          std::find(session->sourced.begin(), session->sourced.end(), words.back().text) != session->sourced.end()) {
        continue;
      }
    }
    if (prog == "eval" || prog == "source" || prog == ".") return PolicyDecision::require_approval();
  }
  return PolicyDecision::allow();
}

std::vector<ShellRedirection> file_redirections(const Collected& read) {
  std::vector<ShellRedirection> out;
  for (const Piece& p : read.pieces) {
    for (const ShellRedirection& r : p.reading.command.redirections) {
      if (r.writes_file()) out.push_back(r);
    }
  }
  return out;
}

std::vector<ShellRedirection> file_redirections(std::string_view command) {
  return file_redirections(collect(command, nullptr));
}

std::vector<ShellWord> read_operands(std::string_view command) { return read_operands(collect(command, nullptr)); }

std::vector<ShellWord> read_operands(const Collected& collected) {
  std::vector<ShellWord> out;
  // The texts the command carries to a standard input: here-strings and
  // here-document bodies. curl may read one as its config (-K -).
  std::vector<ShellWord> carried;
  bool curl = false;
  // What printing and globs make is bounded for the whole command.
  std::size_t printed_budget = kPrintedBudget;
  std::size_t glob_bytes = kGlobBudget;
  for (std::size_t i = 0; i < collected.pieces.size(); ++i) {
    const Piece& p = collected.pieces[i];
    curl = curl || p.reading.program == "curl" || p.reading.program_unknown;
    // What printf or echo prints, escapes read, may be a config text curl
    // reads from its input or hold a file: URL.
    const auto& words = p.reading.command.words;
    if (!p.reading.program_unknown && p.reading.program_index < words.size()) {
      const std::vector<ShellWord> args(words.begin() + static_cast<std::ptrdiff_t>(p.reading.program_index) + 1,
                                        words.end());
      if (auto printed = printed_text(p.reading.program, args, printed_budget)) carried.push_back(std::move(*printed));
    }
    // A program that only prints opens none of its words; the words of a
    // function's body are those of the body's own commands.
    if (!only_prints(collected, i) && !defines_function(p.text)) {
      const bool assigns = only_assigns(collected, i);
      for (const ShellWord& w : p.reading.command.words) {
        // Assignments alone open nothing, but a value may name a file a
        // program the variable steers reads later: only an expansion whose
        // known text cannot help name a protected file is passed over, and
        // PATH's and a prompt's.
        if (assigns && w.unknown() && assigned_value_names_nothing(w)) continue;
        out.push_back(w);
      }
    }
    bool heredoc = false;
    bool literal = true;
    for (const ShellRedirection& r : p.reading.command.redirections) {
      if (r.op == "<<<") carried.push_back(r.target);
      if (r.op == "<<" || r.op == "<<-") {
        heredoc = true;
        literal = literal && r.target.quoted;
      }
      if (r.op == "<" || r.op == "<>") out.push_back(r.target);
    }
    if (heredoc) carried.push_back(here_document_text(p.text, literal));
  }
  if (curl) curl_read_words(out, carried, glob_bytes);
  // The names programs take from their input are read as they are.
  for (ShellWord& name : input_names(collected).names) out.push_back(std::move(name));
  for (const ShellWord& text : carried) {
    for (ShellWord& path : file_url_paths(text, glob_bytes)) out.push_back(std::move(path));
  }
  // Each file: URL stands for the paths it names, after every word, so that
  // the words keep their places.
  const std::size_t words = out.size();
  for (std::size_t k = 0; k < words; ++k) {
    for (ShellWord& path : file_url_paths(out[k], glob_bytes)) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace velk::policy
