/*
 * Judges whether the words of a container command loosen the container's isolation or mount a
 * protected host path. docker_escape walks the words after the program and keeps the strongest
 * answer so far. A privileged option ends the walk with Yes; mount options go through volume or
 * mount, which cut out the source for host_path to judge, first by its text and then through
 * context.lookup. Taking std::max of answers relies on Fires being ordered No, Maybe, Yes. The
 * program itself is not checked here; is_container_engine is the separate test for that.
 */
#include "policy/docker_rule.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "policy/rule_targets.hpp"

namespace velk::policy {
namespace {

using core::ascii_lower;

bool is_protected_host_path(std::string_view normal) {
  // "/" matches only as a whole; taken as a prefix it would protect every absolute path.
  if (normal == "/") return true;
  for (std::string_view dir : {"/etc", "/root", "/var/run/docker.sock", "/run/docker.sock", "/proc", "/sys", "/dev",
                               "/boot"}) {
    if (normal == dir) return true;
    // The slash after the prefix keeps "/etcetera" from counting as inside "/etc", while
    // "/etc/ssh" does.
    if (normal.size() > dir.size() && normal.starts_with(dir) && normal[dir.size()] == '/') return true;
  }
  return false;
}

// A host path as the engine takes it: lexically, and where it leads on disk.
Fires host_path(std::string_view raw, bool tilde, const RuleContext& context) {
  std::string_view p = core::trim_unicode_space(raw);
  while (!p.empty() && (p.front() == '\'' || p.front() == '"')) p.remove_prefix(1);
  while (!p.empty() && (p.back() == '\'' || p.back() == '"')) p.remove_suffix(1);
  p = core::trim_unicode_space(p);
  if (p.empty()) return Fires::No;
  // ~/../.. starts at a home directory whose depth only the shell knows.
  if (tilde || p.starts_with("~")) return Fires::Maybe;
  // The lowercased form is tried too, so "/ETC" counts like "/etc".
  if (is_protected_host_path(lexical_path(p)) || is_protected_host_path(lexical_path(ascii_lower(p)))) return Fires::Yes;
  // A name without a slash is a named volume, not a path.
  if (p.find('/') == std::string_view::npos) return Fires::No;
  // A relative path counts from where the command stands.
  Fires f = context.cwd_unknown && !p.starts_with('/') ? Fires::Maybe : Fires::No;
  // Without a lookup only the text can be judged, and the answer so far stands.
  if (!context.lookup) return f;
  std::vector<std::string> places = {std::string(p)};
  // A relative source is looked up as written and under each directory the command may stand in;
  // one protected result is enough for Yes.
  if (!p.starts_with('/')) {
    for (const std::string& cwd : context.cwds) places.push_back(cwd + "/" + std::string(p));
  }
  for (const std::string& place : places) {
    const PathFound found = context.lookup->resolve(place);
    // Maybe does not end the loop, since a later place may still give Yes.
    if (found.kind == PathFound::Kind::Anywhere) f = std::max(f, Fires::Maybe);
    if (found.kind == PathFound::Kind::Process) return Fires::Yes;
    if (found.kind != PathFound::Kind::Anywhere && is_protected_host_path(lexical_path(found.path))) return Fires::Yes;
  }
  return f;
}

Fires volume(std::string_view value, bool tilde, const RuleContext& context) {
  const std::size_t colon = value.find(':');
  // Without a colon the value names only a path in the container, so no host path is mounted.
  // "/etc:/mnt:ro" gives the source "/etc".
  if (colon == std::string_view::npos || colon == 0) return Fires::No;
  return host_path(value.substr(0, colon), tilde, context);
}

Fires mount(std::string_view value, bool tilde, const RuleContext& context) {
  Fires f = Fires::No;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t comma = value.find(',', start);
    std::string_view part =
        value.substr(start, comma == std::string_view::npos ? value.size() - start : comma - start);
    // In "type=bind,src=/etc,dst=/x" only the second field has a source key, and host_path gets
    // "/etc".
    for (std::string_view key : {"source=", "src="}) {
      if (part.starts_with(key) && part.size() > key.size()) {
        f = std::max(f, host_path(part.substr(key.size()), tilde, context));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return f;
}

bool names_privilege(std::string_view cap) {
  // Compares whole names in lowercase, so the caller must lowercase the value first.
  for (std::string_view c : {"all", "sys_admin", "cap_all", "cap_sys_admin"}) {
    if (cap == c) return true;
  }
  return false;
}

// --cap-add VALUE: a comma list of capabilities.
bool adds_privilege(std::string_view value) {
  std::size_t start = 0;
  // For "net_admin,sys_admin" the comma is at 9, so the second turn starts at 10 and finds
  // sys_admin.
  while (start <= value.size()) {
    const std::size_t comma = value.find(',', start);
    if (names_privilege(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start))) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

bool is_container_engine(std::string_view program) {
  return program == "docker" || program == "podman" || program == "nerdctl";
}

Fires docker_escape(const CommandReading& r, const RuleContext& context) {
  const auto& words = r.command.words;
  Fires f = Fires::No;
  // Words after the image name are read as well, so an option meant for the program in the
  // container counts too. A value word is not skipped after its option: it gets its own turn,
  // where an unknown one gives Maybe.
  for (std::size_t k = r.program_index + 1; k < words.size(); ++k) {
    // A word decided when the shell runs may be any option.
    if (words[k].unknown()) {
      f = std::max(f, Fires::Maybe);
      // Goes on instead of returning, because a later literal option can still raise Maybe to Yes.
      continue;
    }
    const std::string t = ascii_lower(words[k].text);
    const bool has_next = k + 1 < words.size();
    const std::string next = has_next ? ascii_lower(words[k + 1].text) : std::string();
    // Paths keep their case: the disk is asked for them as written.
    const std::string& o = words[k].text;
    const std::string& on = has_next ? words[k + 1].text : o;
    const bool next_tilde = has_next && words[k + 1].tilde;
    // The AppArmor text is searched for anywhere in the word, which covers both the glued
    // --security-opt=apparmor=unconfined and the value standing as a word of its own.
    if (t == "--privileged" || t.starts_with("--privileged=") || t.starts_with("--device") || t == "--pid=host" ||
        (t == "--pid" && next == "host") || (t.starts_with("--cap-add=") && adds_privilege(t.substr(10))) ||
        (t == "--cap-add" && adds_privilege(next)) || t.find("apparmor:unconfined") != std::string::npos ||
        t.find("apparmor=unconfined") != std::string::npos) {
      return Fires::Yes;
    }
    Fires here = Fires::No;
    if (t == "--volume") {
      here = volume(has_next ? on : "", next_tilde, context);
    } else if (t.starts_with("--volume=")) {
      // A glued value carries no tilde flag, but host_path still answers Maybe when the source
      // begins with "~".
      here = volume(o.substr(9), false, context);
    } else if (t == "--mount") {
      here = mount(has_next ? next : "", next_tilde, context);
    } else if (t.starts_with("--mount=")) {
      here = mount(t.substr(8), false, context);
    } else if (t.size() >= 2 && t[0] == '-' && t[1] != '-') {
      // Boolean short options (-d, -i, -t, -P) may come first in a cluster.
      std::size_t v = 1;
      while (v < t.size() && std::string_view("ditp").find(t[v]) != std::string_view::npos) ++v;
      // In "-itv/etc:/x" the scan passes i and t, stops at v, and the rest is "/etc:/x".
      // Lowercasing keeps the length, so the index found in t also fits o. A bare "-v" leaves the
      // rest empty and takes the next word.
      if (v < t.size() && t[v] == 'v') {
        std::string_view rest = std::string_view(o).substr(v + 1);
        if (rest.starts_with("=")) rest.remove_prefix(1);
        here = rest.empty() ? volume(has_next ? on : "", next_tilde, context) : volume(rest, false, context);
      }
    }
    if (here == Fires::Yes) return here;
    f = std::max(f, here);
  }
  return f;
}

}  // namespace velk::policy
