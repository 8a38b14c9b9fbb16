#include "policy/program_table.hpp"

#include <algorithm>
#include <array>

namespace velk::policy {
namespace {

constexpr DirectoryOption kTarDirectory{'C', "directory", "fTXbFgHKLNVI", true, false};
constexpr DirectoryOption kBsdtarDirectory{'C', "directory", "fTXbsIn", true, false};
constexpr DirectoryOption kMakeDirectory{'C', "directory", "fIoW", false, false};

constexpr ProgramFacts none(std::string_view name) { return {name, Makes::Nothing}; }
constexpr ProgramFacts names(std::string_view name) { return {name, Makes::Names}; }

// Sorted by name (checked once, below), looked up by binary search.
constexpr auto kPrograms = std::to_array<ProgramFacts>({
    {"7z", Makes::Names, Launches::No, NextRunsIn::Here, true},
    {"7za", Makes::Names, Launches::No, NextRunsIn::Here, true},
    {"7zr", Makes::Names, Launches::No, NextRunsIn::Here, true},
    none(":"),
    none("["),
    none("[["),
    {"afio", Makes::LinksByOptions, Launches::No, NextRunsIn::Here, true},
    none("basename"),
    none("break"),
    {"bsdtar", Makes::LinksByOptions, Launches::No, NextRunsIn::Here, true, kBsdtarDirectory},
    none("cat"),
    none("cd"),
    none("chgrp"),
    none("chmod"),
    none("chown"),
    {"cmake", Makes::Names, Launches::Unread, NextRunsIn::ChdirSubcommand},
    none("cmp"),
    none("continue"),
    {"cp", Makes::LinksByOptions},
    {"cpio", Makes::LinksByOptions, Launches::No, NextRunsIn::Here, true, {'D', "directory", "EFHIMOR", false, false}},
    none("date"),
    none("declare"),
    none("df"),
    none("diff"),
    none("dirname"),
    none("dirs"),
    {"du", Makes::Nothing, Launches::No, NextRunsIn::Here, true},
    none("echo"),
    none("egrep"),
    {"env", Makes::Names, Launches::Read, NextRunsIn::DirectoryOption},
    none("exit"),
    none("export"),
    none("false"),
    none("fgrep"),
    {"file", Makes::Names, Launches::No, NextRunsIn::Here, true},
    {"find", Makes::Names, Launches::Read, NextRunsIn::EachMatchParent, true},
    {"git", Makes::Names, Launches::No, NextRunsIn::Here, false, {'C', "", "c", false, true}},
    {"gmake", Makes::Names, Launches::Unread, NextRunsIn::Here, false, kMakeDirectory},
    none("grep"),
    {"gtar", Makes::LinksByOptions, Launches::No, NextRunsIn::Here, true, kTarDirectory},
    none("hash"),
    none("head"),
    none("id"),
    none("kill"),
    none("let"),
    {"link", Makes::Links},
    {"ln", Makes::Links},
    none("local"),
    none("ls"),
    {"lzma", Makes::Names, Launches::No, NextRunsIn::Here, true},
    {"make", Makes::Names, Launches::Unread, NextRunsIn::Here, false, kMakeDirectory},
    names("mkdir"),
    {"mv", Makes::Links},
    {"ninja", Makes::Names, Launches::Unread, NextRunsIn::Here, false, {'C', "", "fjklt", false, false}},
    {"parallel", Makes::Names, Launches::Read, NextRunsIn::Here, true},
    {"patch", Makes::Names, Launches::No, NextRunsIn::Here, false, {'d', "directory", "pDioBrVYzgF", false, false}},
    {"pax", Makes::LinksByOptions, Launches::No, NextRunsIn::Here, true},
    none("popd"),
    none("printf"),
    none("pushd"),
    none("pwd"),
    {"rar", Makes::Names, Launches::No, NextRunsIn::Here, true},
    none("read"),
    none("readlink"),
    none("readonly"),
    none("realpath"),
    none("return"),
    none("rm"),
    none("rmdir"),
    {"rsync", Makes::Links, Launches::No, NextRunsIn::Here, true},
    none("set"),
    none("shift"),
    none("shopt"),
    none("sleep"),
    {"sort", Makes::Names, Launches::No, NextRunsIn::Here, true},
    none("stat"),
    none("tail"),
    {"tar", Makes::LinksByOptions, Launches::No, NextRunsIn::Here, true, kTarDirectory},
    names("tee"),
    none("test"),
    names("touch"),
    none("true"),
    none("type"),
    none("typeset"),
    none("uname"),
    none("unlink"),
    none("unset"),
    {"unxz", Makes::Names, Launches::No, NextRunsIn::Here, true},
    {"unzip", Makes::Links},
    none("wait"),
    {"wc", Makes::Nothing, Launches::No, NextRunsIn::Here, true},
    none("which"),
    none("whoami"),
    {"xargs", Makes::Names, Launches::Read, NextRunsIn::Here, true},
    {"xz", Makes::Names, Launches::No, NextRunsIn::Here, true},
    {"xzcat", Makes::Names, Launches::No, NextRunsIn::Here, true},
    {"zip", Makes::Names, Launches::No, NextRunsIn::Here, true},
});

constexpr bool sorted_once() {
  for (std::size_t i = 1; i < kPrograms.size(); ++i) {
    if (!(kPrograms[i - 1].name < kPrograms[i].name)) return false;
  }
  return true;
}
static_assert(sorted_once(), "the program table is sorted by name, each name once");

}  // namespace

const ProgramFacts* program_facts(std::string_view base_name) {
  const auto it = std::lower_bound(kPrograms.begin(), kPrograms.end(), base_name,
                                   [](const ProgramFacts& f, std::string_view n) { return f.name < n; });
  return it != kPrograms.end() && it->name == base_name ? &*it : nullptr;
}

}  // namespace velk::policy
