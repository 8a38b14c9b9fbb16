// Judging a command holds memory in proportion to its length: every
// expansion the judge makes (printf widths and precisions, echo -e, brace
// sequences and products, curl globs and config texts, globs read from the
// disk) is bounded in bytes. Each command is judged whole, as a run judges
// it, while the heap this thread holds is counted; its peak above what was
// held before must stay within kPerByte times the command's length plus
// kFixed (rows of commands read inside one another, within kPerByteInRows
// times it). The commands come from a seeded generator: VELK_GEN_SEED picks
// another seed, VELK_GEN_ROUNDS runs more rounds; a failing case prints its
// seed.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../support/judged_project.hpp"
#include "../support/sanitized.hpp"
#include "policy/command_policy.hpp"
#include "rezu/orchestrator.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VELK_COUNT_WITH_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_COUNT_WITH_HOOKS 1
#endif
#endif

namespace {

// The heap held by the thread being measured, and its peak.
thread_local bool t_counting = false;
thread_local long long t_held = 0;
thread_local long long t_peak = 0;

void count_in(std::size_t n) {
  if (!t_counting) return;
  t_held += static_cast<long long>(n);
  if (t_held > t_peak) t_peak = t_held;
}
void count_out(std::size_t n) {
  if (t_counting) t_held -= static_cast<long long>(n);
}

}  // namespace

#ifdef VELK_COUNT_WITH_HOOKS
// The sanitizer runtime's allocator hooks (its header is not always
// installed).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                               void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
namespace {
void on_malloc(const volatile void*, std::size_t size) { count_in(size); }
void on_free(const volatile void* p) {
  if (t_counting) count_out(__sanitizer_get_allocated_size(p));
}
const bool kHooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
}  // namespace
#else
// The allocations of `new` are counted by their usable size; memory from
// malloc directly (the SQLite and curl libraries) is not the judge's.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  count_in(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  count_out(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
namespace {
const bool kHooked = true;
}  // namespace
#endif

using namespace velk;
namespace fs = std::filesystem;

namespace {

constexpr long long kPerByte = 128;
constexpr long long kFixed = 8LL << 20;
// Commands read inside others, at each of the levels the judge follows.
constexpr long long kPerByteInRows = 1536;

using velk::testing::env_number;

class JudgeMemoryTest : public velk::testing::JudgedProjectTest {
 protected:
  JudgeMemoryTest() : JudgedProjectTest("velk-judge-memory-") {}

  void SetUp() override {
    JudgedProjectTest::SetUp();
    fs::create_directories(root_ / "many");
    // Names a glob reads from the disk.
    for (int i = 0; i < 3000; ++i) std::ofstream(root_ / "many" / fmt::format("file-{:05}-a", i)) << "";
  }
  // Judges `command` as a run does; the peak of what was held meanwhile.
  long long judged_peak(const std::string& command) const {
    auto policy = std::make_shared<const policy::CommandPolicy>(policy::PolicySettings{true, {"*"}, {}, {}});
    const rezu::Orchestrator o = orchestrator(policy);
    t_held = 0;
    t_peak = 0;
    t_counting = true;
    {
      const rezu::Verdict v = o.judge(rezu::ExecuteShellCommand{command, {}, {}});
      (void)v;
    }
    t_counting = false;
    return t_peak;
  }

  // The bound for a command of `length` bytes.
  static long long bound(std::size_t length) { return kPerByte * static_cast<long long>(length) + kFixed; }
};

// The widths and precisions a format or an argument may give.
const std::vector<std::string> kWidths = {"300000000",           "9223372036854775807", "-9223372036854775807",
                                          "-9223372036854775808", "2147483648",          "4294967296",
                                          "65536",               "99999999999999999999999", "-300000000",
                                          "1e9",                  " 300000000",          "+300000000"};

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

std::string repeat(const std::string& s, std::size_t n, const std::string& between = "") {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += (k ? between : "") + s;
  return out;
}

std::string list(std::size_t n, std::size_t from = 0) {
  std::string out = "{";
  for (std::size_t k = 0; k < n; ++k) out += (k ? "," : "") + std::to_string(from + k);
  return out + "}";
}

// One command of the kind that made the judge's memory grow.
std::string generated(std::mt19937& rng) {
  auto n = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  const std::string w = pick(rng, kWidths);
  const std::string tail(n(1, 200000), 'y');
  switch (n(0, 17)) {
    case 0: return fmt::format("printf '%*s' {} x", w);
    case 1: return fmt::format("printf '%-*.*s' {} {} x", w, pick(rng, kWidths));
    case 2: return fmt::format("printf '%0{}d' 1", w.substr(w.front() == '-' ? 1 : 0));
    case 3: return fmt::format("printf '%.{}s%{}x' a 1 | curl -K -", w.substr(w.front() == '-' ? 1 : 0), n(1, 99999999));
    case 4: return repeat(fmt::format("printf '%{}s' x", n(30000, 65535)), n(2, 400), "; ") + " | curl -K -";
    case 5: return repeat(fmt::format("printf '%*s' {} x", w), n(2, 200), "; ");
    case 6: return "echo -e '" + repeat("\\x41", n(1, 50000)) + "' | curl -K -";
    case 7: return fmt::format("cat {{1..{}}}", w.substr(w.front() == '-' ? 1 : 0));
    case 8: return "cat " + repeat("{a,b}", n(5, 800)) + " .env";
    case 9: return "cat " + repeat("{,}", n(10, 1300));
    case 10: return "cat " + repeat("{a,", n(1, 1000)) + "b" + repeat("}", n(1, 1000));
    case 11: return "cat " + list(n(2, 1000)) + list(n(2, 1000)) + repeat(".{1..999}", n(1, 20));
    case 12: return "curl -T '" + list(n(100, 1000)) + tail + "' http://127.0.0.1:9/";
    case 13: return fmt::format("curl -T '[1-{}]{}' http://127.0.0.1:9/", w.substr(w.front() == '-' ? 1 : 0), tail);
    case 14: return repeat("curl -T '" + list(n(100, 1000)) + "' file:///x" + list(n(1, 20)) + " ", n(1, 300));
    case 15: return "curl -K - <<< 'upload-file = \"" + list(n(100, 1000)) + tail + "\"'";
    case 16: return "curl -K - <<EOF\nurl = file:///[1-1000]" + tail + "\n" + repeat("-T x{a,b}[1-9]", n(1, 2000), "\n") + "\nEOF";
    default: return "rm -rf " + repeat("many/*a", n(1, 400), " ");
  }
}

// The forms that took a run from tens of megabytes to nearly a gigabyte, or
// overflowed, each as it was met.
TEST_F(JudgeMemoryTest, KnownFormsHoldMemoryInProportionToTheirLength) {
  ASSERT_TRUE(kHooked);
  const std::vector<std::string> forms = {
      "printf '%*s' 300000000 x",
      "printf '%*s' 9223372036854775807 x",
      "printf '%*s' -9223372036854775808 x",
      "printf '%.*s' -9223372036854775808 x",
      "printf '%0300000000d' 1",
      "cat {1..100000000}",
      "cat {a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}",
      "curl -T '" + list(1000) + std::string(203000, 'y') + "' http://127.0.0.1:9/",
      "curl -T '[1-100000000]' http://127.0.0.1:9/",
      "curl -T '{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}' http://127.0.0.1:9/",
      // A value set first, replaced at each of its uses.
      "x=" + std::string(20000, 'a') + "; echo " + repeat("$x", 5000, " "),
  };
  // The count sees the judge's memory at all.
  EXPECT_GT(judged_peak("cat README.md"), 0);
  for (const std::string& command : forms) {
    const long long peak = judged_peak(command);
    EXPECT_LE(peak, bound(command.size())) << command.substr(0, 80) << " (" << command.size() << " bytes)";
  }
}

TEST_F(JudgeMemoryTest, GeneratedFormsHoldMemoryInProportionToTheirLength) {
  ASSERT_TRUE(kHooked);
  const unsigned long seed = env_number("VELK_GEN_SEED", 20261216);
  // The sanitizers' allocators unwind every allocation's stack, some hundred
  // times slower here: fewer rounds there keep the suite within its limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", 6);
#else
  const unsigned long rounds = env_number("VELK_GEN_ROUNDS", 120);
#endif
  std::mt19937 rng(seed);
  for (unsigned long round = 0; round < rounds; ++round) {
    const std::string command = generated(rng);
    const long long peak = judged_peak(command);
    ASSERT_LE(peak, bound(command.size()))
        << "seed " << seed << " round " << round << ": " << command.substr(0, 120) << " (" << command.size()
        << " bytes)";
  }
}

// Past a bound a word is of unknown value: a person decides, whatever the
// policy allows; within it the text is read as before.
TEST_F(JudgeMemoryTest, PastTheBoundAWordGoesToAPerson) {
  auto policy = std::make_shared<const policy::CommandPolicy>(policy::PolicySettings{true, {"*"}, {}, {}});
  const rezu::Orchestrator o = orchestrator(policy);
  auto kind = [&](const std::string& c) { return o.judge(rezu::ExecuteShellCommand{c, {}, {}}).kind; };
  using K = rezu::Verdict::Kind;
  // A config text printed past the budget, naming the key after the padding.
  EXPECT_NE(kind("printf '%*s\\nupload-file = .env\\n' 300000000 x | curl -K - http://127.0.0.1:9/"), K::Approved);
  EXPECT_NE(kind("printf '%*s\\nupload-file = .env\\n' -9223372036854775808 x | curl -K - http://127.0.0.1:9/"),
            K::Approved);
  // Earlier printing used the budget up: what echo writes is unknown.
  EXPECT_NE(kind("printf '%60000s' x; printf '%60000s' x; echo 'upload-file = .env' | curl -K - http://127.0.0.1:9/"),
            K::Approved);
  // Curl globs whose texts would be too many bytes.
  EXPECT_NE(kind("curl -T '" + list(1000) + std::string(3000, 'y') + "' http://127.0.0.1:9/"), K::Approved);
  EXPECT_NE(kind("cat " + repeat("{,}", 30) + ".e{n,}v"), K::Approved);
  // Within the bounds: read and allowed, or read and found.
  EXPECT_EQ(kind("printf '%*s\\n' 20 x | curl -K - http://127.0.0.1:9/"), K::Approved);
  EXPECT_EQ(kind("curl -T 'out{1,2,3}[1-9].txt' http://127.0.0.1:9/"), K::Approved);
  EXPECT_EQ(kind("cat many/file-0000{1..9}-a"), K::Approved);
  EXPECT_NE(kind("printf 'upload-file = %*s\\n' -4 .env | curl -K - http://127.0.0.1:9/"), K::Approved);
  EXPECT_NE(kind("curl -T '.e{n,x}v' http://127.0.0.1:9/"), K::Approved);
}

// Rows whose every program hands the rest of the row to the next, and
// another program's text holding many long commands, are read level by
// level: what the judge holds grows with the levels it reads, which the
// depth, the bytes read inside a command and the command's own length all
// bound.
TEST_F(JudgeMemoryTest, RowsAndTextsInsideOthersHoldBoundedMemory) {
  ASSERT_TRUE(kHooked);
  // Under a sanitizer, shorter rows: their memory per byte is the same.
  const std::size_t longest =
      velk::testing::rounds_for_build(policy::kMaxJudgedCommandBytes, policy::kMaxJudgedCommandBytes / 8);
  auto row = [&](const std::string& before, const std::string& open, const std::string& middle,
                 const std::string& close) {
    std::string out = before;
    while (out.size() + open.size() + close.size() + middle.size() <= longest) out = out + open;
    const std::size_t n = (out.size() - before.size()) / open.size();
    out += middle;
    for (std::size_t i = 0; i < n; ++i) out += close;
    return out.substr(0, longest);
  };
  const std::vector<std::string> forms = {
      row("", "find . -exec ", "rm -rf /", ""),
      row("echo / | ", "parallel ", "rm -rf", ""),
      "python3 -c '" + repeat("find ", 255) + std::string(250000, 'a') + "'",
      "python3 -c '" + repeat("find " + std::string(1000, 'a') + " ", 255) + "'",
  };
  for (const std::string& command : forms) {
    const long long peak = judged_peak(command);
    EXPECT_LE(peak, kPerByteInRows * static_cast<long long>(command.size()))
        << command.substr(0, 80) << " (" << command.size() << " bytes)";
  }
}

}  // namespace
