/*
 * Decides whether an append is to fail as if the disk were full. Settings text is parsed into a
 * rule, the rule is paired with a running count of rows, and a store asks its slot before it
 * writes anything. Stores opened in one process under equal settings hold the same counter, so its
 * numbering runs across them.
 */
#include "events/store/refusal.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

namespace velk::events {

namespace {

// A whole number >= 1 written in decimal digits only.
bool read_count(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 1;
}

// An unset variable reads the same as an empty one.
std::string env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace

std::expected<AppendRefusalRule, std::string> parse_refuse_appends(std::string_view var, std::string_view text) {
  auto bad = [&] { return std::unexpected(fmt::format(fmt::runtime(kErrBadRefuseAppends), var, text)); };
  AppendRefusalRule rule;
  const auto colon = text.find(':');
  // Without a colon the length is npos, so the whole text is K and N keeps its default of 1.
  if (!read_count(text.substr(0, colon), rule.first)) return bad();
  if (colon == std::string_view::npos) return rule;
  const auto rest = text.substr(colon + 1);
  if (rest == "*") {
    rule.count = AppendRefusalRule::kEveryLater;
  } else if (!read_count(rest, rule.count)) {
    return bad();
  }
  return rule;
}

// An empty append is neither counted nor refused, even while the file exists.
bool AppendRefusal::refuses(std::uint64_t rows) {
  if (rows == 0) return false;
  // The atomic add gives concurrent appends separate row ranges; refused rows use up numbers too.
  const std::uint64_t from = seen_.fetch_add(rows) + 1;  // this append's first row
  const std::uint64_t to = from + rows - 1;
  bool refused = false;
  if (rule_.first != 0 && to >= rule_.first) {
    const bool open_ended = rule_.count == AppendRefusalRule::kEveryLater;
    const std::uint64_t last = open_ended ? AppendRefusalRule::kEveryLater : rule_.first + rule_.count - 1;
    // The append is refused if its range meets the rule's. With 3:2 the last refused row is 4: a
    // batch of rows 2 to 4 is refused, and the next append, from row 5, passes.
    refused = from <= last;
  }
  if (!refused && !rule_.while_exists.empty()) {
    std::error_code ec;
    // A failed lookup sets `ec` and counts as no file.
    refused = std::filesystem::exists(rule_.while_exists, ec);
  }
  return refused;
}

void AppendRefusalSlot::set(std::shared_ptr<AppendRefusal> refusal) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(refusal);
}

bool AppendRefusalSlot::refuses(std::uint64_t rows) {
  std::shared_ptr<AppendRefusal> refusal;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the rule alive if set() replaces it meanwhile, and the file lookup runs
    // outside the lock.
    refusal = refusal_;
  }
  return refusal && refusal->refuses(rows);
}

std::uint64_t AppendRefusalSlot::rows_seen() const {
  std::lock_guard lock(mu_);
  return refusal_ ? refusal_->rows_seen() : 0;
}

StoreResult<std::shared_ptr<AppendRefusal>> append_refusal_from_environment() {
  const std::string count_text = env_text(kRefuseAppendsVar);
  const std::string while_text = env_text(kRefuseAppendsWhileVar);
  // Stores opened under the same settings share one count: the variables
  // speak of the process's appends.
  static std::mutex mu;
  static std::string last_key;
  static std::shared_ptr<AppendRefusal> last;
  // Leaves `last` alone, so a later opening with the earlier settings resumes its count.
  if (count_text.empty() && while_text.empty()) return nullptr;
  AppendRefusalRule rule;
  if (!count_text.empty()) {
    auto parsed = parse_refuse_appends(kRefuseAppendsVar, count_text);
    if (!parsed) return std::unexpected(StoreError::connection(std::move(parsed.error())));
    rule = std::move(*parsed);
  }
  rule.while_exists = while_text;
  // A count text that parsed holds no newline, so different settings cannot give equal keys.
  std::string key = count_text + '\n' + while_text;
  std::lock_guard lock(mu);
  if (!last || key != last_key) {
    last = std::make_shared<AppendRefusal>(std::move(rule));
    last_key = std::move(key);
  }
  return last;
}

}  // namespace velk::events
