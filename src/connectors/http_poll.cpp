#include "connectors/http_poll.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/record.hpp"
#include "connectors/entry.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"
#include "core/uuid.hpp"
#include "events/event.hpp"
#include "events/message.hpp"

namespace velk::connectors {
namespace {

namespace d = config::detail;
using config::YamlValue;
using core::ReadError;

// Longer intervals are scheduled as this one (about 68 years), which keeps
// every deadline within the clock's range.
constexpr std::uint64_t kLongestIntervalSecs = std::uint64_t{1} << 31;
constexpr std::uint64_t kShortestTimeoutBaseSecs = 5;

const d::RecordDef<PollExtract>& extract_def() {
  using R = PollExtract;
  static const d::RecordDef<R> def{"PollExtract", {}, {
      entry::text<R>("items", &R::items, true),
      entry::text<R>("stream_id", &R::stream_id, true),
      entry::text<R>("content", &R::content, true),
      entry::opt_text<R>("user", &R::user),
  }};
  return def;
}

const d::RecordDef<CursorConfig>& cursor_def() {
  using R = CursorConfig;
  static const d::RecordDef<R> def{"CursorConfig", {}, {
      entry::text<R>("param", &R::param, true),
      entry::text<R>("from_item", &R::from_item, true),
      d::flag<R>("plus_one", &R::plus_one),
      d::flag<R>("persist", &R::persist),
  }};
  return def;
}

// A mapping of JSONPath text to rule; null is empty.
d::Field<HttpPollConfig> filter_field() {
  d::Field<HttpPollConfig> f;
  f.key = "filter";
  f.read = [](const YamlValue& v, HttpPollConfig& r, const d::ReadCtx& ctx) -> d::ReadResult {
    r.filter.clear();
    if (v.is_plain_null()) return {};
    if (!v.is_mapping()) return d::invalid_type(v, core::kExpectMap, ctx);
    for (const auto& [key, value] : v.entries()) {
      auto path = entry::strict_text(key, ctx);
      if (!path) return std::unexpected(path.error());
      auto rule = FilterRule::read(value, ctx);
      if (!rule) return std::unexpected(rule.error());
      r.filter.emplace_back(std::move(*path), std::move(*rule));
    }
    return {};
  };
  return f;
}

// `extract`, required; a null value reads as an empty mapping and so reports
// its first required key missing.
d::Field<HttpPollConfig> extract_field() {
  using R = HttpPollConfig;
  d::Field<R> f = d::record<R>("extract", &R::extract, &extract_def, {.required = true});
  f.read = [](const YamlValue& v, R& r, const d::ReadCtx& ctx) -> d::ReadResult {
    if (v.is_plain_null()) {
      for (const auto& field : extract_def().fields) {
        if (field.required) return d::fail_at(core::ReadError::missing_field(field.key), v, ctx);
      }
    }
    auto e = d::read_record(v, extract_def(), ctx);
    if (!e) return std::unexpected(e.error());
    r.extract = std::move(*e);
    return {};
  };
  return f;
}

const d::RecordDef<HttpPollConfig>& http_poll_def() {
  using R = HttpPollConfig;
  static const d::RecordDef<R> def{"HttpPollConfig", {}, {
      entry::opt_text<R>("name", &R::name),
      entry::text<R>("url", &R::url, true),
      entry::text<R>("method", &R::method),
      entry::text_map<R>("headers", &R::headers),
      d::uint<R>("interval_secs", &R::interval_secs, d::IntKind::U64),
      extract_field(),
      d::opt_record<R>("cursor", &R::cursor, &cursor_def),
      filter_field(),
      entry::opt_text<R>("pipeline", &R::pipeline),
      entry::text<R>("pipeline_input", &R::pipeline_input),
  }};
  return def;
}

// Optional sign, then decimal digits only, within 64 bits.
std::optional<std::int64_t> as_i64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::string_view parse = s.front() == '+' ? s.substr(1) : s;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  if (ec != std::errc() || ptr != parse.data() + parse.size()) return std::nullopt;
  return v;
}

bool cursor_greater(const std::string& a, const std::string& b) {
  auto x = as_i64(a);
  auto y = as_i64(b);
  if (x && y) return *x > *y;
  return a > b;
}

std::optional<std::string> candidate(const nlohmann::json& node, bool plus_one) {
  if (node.is_string()) return node.get<std::string>();
  if (!node.is_number()) return std::nullopt;
  if (!plus_one) return json_value_to_text(node);
  if (node.is_number_unsigned()) {
    std::uint64_t v = node.get<std::uint64_t>();
    // The largest value has no successor: it stays as it is.
    return std::to_string(v == UINT64_MAX ? v : v + 1);
  }
  if (node.is_number_integer()) return std::to_string(node.get<std::int64_t>() + 1);
  return std::nullopt;
}

void append_form_urlencoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
}

// Publishes what is left of the item (both rows, or only the pipeline
// request once its message is stored); the store's refusal when it refused.
// A refused row's text stays in the item.
events::StoreResult<void> publish_item(const PollTask& task, HeldItem& item) {
  if (item.check_stored) {
    // Its answer was being published when the poller last stopped: what the
    // store already holds of it is not published again.
    const auto& store = task.bus->store();
    if (task.config.pipeline) {
      auto requested =
          store->stream_has_kind_of(item.stream, item.correlation, task.name, events::PipelineRequested::kTag);
      if (!requested) return std::unexpected(requested.error());
      if (*requested) {
        item.check_stored = false;
        item.message_stored = true;
        return {};
      }
    }
    auto any = store->stream_has_event_of(item.stream, item.correlation, task.name);
    if (!any) return std::unexpected(any.error());
    item.check_stored = false;
    if (*any) {
      if (!task.config.pipeline) return {};
      item.message_stored = true;
    }
  }
  if (!item.message_stored) {
    // The content goes into the row without a copy and comes back when the
    // store refuses it. Without a pipeline the message is the item's only
    // row; with one, the row is lent the content (a subscriber gets a copy),
    // which the request takes next.
    auto first = events::Event::create(
        item.stream, events::UserMessageReceived{events::Message::user(std::move(item.content)), task.name},
        task.name);
    first.correlation_id = item.correlation;
    auto stored = task.config.pipeline ? task.bus->publish_lent(first) : task.bus->publish_or_keep(first);
    if (!stored || task.config.pipeline) {
      auto* received = first.kind.get_if<events::UserMessageReceived>();
      if (auto* user = received ? std::get_if<events::Message::User>(&received->content.value) : nullptr)
        item.content = std::move(user->text);
    }
    if (!stored) return stored;
    item.message_stored = true;
  }
  if (!task.config.pipeline) return {};
  events::StringMap inputs;
  inputs.emplace(task.config.pipeline_input, std::move(item.content));
  auto second = events::Event::create(item.stream, events::PipelineRequested{*task.config.pipeline, std::move(inputs)},
                                      task.name);
  second.correlation_id = item.correlation;
  auto stored = task.bus->publish_or_keep(second);
  if (!stored) {
    // Refused: the content stays the item's, for the next try.
    auto& kept = second.kind.get_if<events::PipelineRequested>()->inputs;
    if (auto it = kept.find(task.config.pipeline_input); it != kept.end()) item.content = std::move(it->second);
  }
  return stored;
}

std::chrono::seconds schedule_period(std::uint64_t interval_secs) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(interval_secs, kLongestIntervalSecs)));
}

bool coin_flip() {
  unsigned char b = 0;
  core::random_bytes(&b, 1);
  return (b & 1) != 0;
}

}  // namespace

std::optional<std::string> publish_held(const PollTask& task, HeldItems& held, std::stop_token stop) {
  std::optional<std::string> refused;
  bool stopped = false;
  HeldItems still;
  for (auto& item : held) {
    // After a refusal or a stop the rest stay held, in order, untried.
    if (!refused && !stopped && !(stopped = stop.stop_requested())) {
      if (auto stored = publish_item(task, item); !stored) refused = stored.error().message(); else continue;
    }
    still.push_back(std::move(item));
  }
  held = std::move(still);
  return refused;
}

std::expected<HttpPollConfig, std::string> read_http_poll_config(const config::YamlValue& entry) {
  return entry::read(entry, http_poll_def());
}

std::expected<CompiledPollPaths, ConnectorError> compile_poll_paths(const HttpPollConfig& config) {
  auto items = compile_json_path(config.extract.items, "extract.items");
  if (!items) return std::unexpected(items.error());
  auto stream_id = compile_json_path(config.extract.stream_id, "extract.stream_id");
  if (!stream_id) return std::unexpected(stream_id.error());
  auto content = compile_json_path(config.extract.content, "extract.content");
  if (!content) return std::unexpected(content.error());
  CompiledPollPaths out{std::move(*items), std::move(*stream_id), std::move(*content), {}, std::nullopt, std::nullopt};
  if (config.extract.user) {
    auto user = compile_json_path(*config.extract.user, "extract.user");
    if (!user) return std::unexpected(user.error());
    out.user = std::move(*user);
  }
  if (config.cursor) {
    auto from_item = compile_json_path(config.cursor->from_item, "cursor.from_item");
    if (!from_item) return std::unexpected(from_item.error());
    out.from_item = std::move(*from_item);
  }
  for (const auto& [path, rule] : config.filter) {
    auto compiled = compile_json_path(path, "filter");
    if (!compiled) return std::unexpected(compiled.error());
    out.filters.push_back(CompiledFilter{std::move(*compiled), rule});
  }
  return out;
}

std::string url_with_query_param(std::string_view url, std::string_view param, std::string_view value) {
  std::size_t hash = url.find('#');
  std::string_view base = url.substr(0, hash);
  std::string_view fragment = hash == std::string_view::npos ? std::string_view() : url.substr(hash);
  std::string out(base);
  std::size_t q = base.find('?');
  if (q == std::string_view::npos) {
    out.push_back('?');
  } else if (q + 1 < base.size()) {
    out.push_back('&');
  }
  append_form_urlencoded(out, param);
  out.push_back('=');
  append_form_urlencoded(out, value);
  out.append(fragment);
  return out;
}

namespace {

std::optional<std::string> item_candidate(const core::JsonPath& from_item, bool plus_one, const nlohmann::json& item) {
  auto nodes = from_item.select(item);
  if (nodes.empty()) return std::nullopt;
  return candidate(*nodes.front(), plus_one);
}

// The cursor value that may be stored when the items from `first_unstored`
// on are not stored: the greatest value before it, when every item from it
// on has a value greater still. `each_candidate(visit)` calls visit(i, value)
// for each item in order, the value none when the item has none.
template <typename Each>
std::optional<std::string> storable_before(std::size_t first_unstored, Each&& each_candidate) {
  std::optional<std::string> before;
  std::optional<std::string> lowest_after;
  bool after_all_valued = true;
  each_candidate([&](std::size_t i, std::optional<std::string> c) {
    if (i < first_unstored) {
      if (c && (!before || cursor_greater(*c, *before))) before = std::move(c);
    } else if (!c) {
      after_all_valued = false;
    } else if (!lowest_after || cursor_greater(*lowest_after, *c)) {
      lowest_after = std::move(c);
    }
  });
  if (!before || !after_all_valued || before->size() > kCursorLimit) return std::nullopt;
  if (lowest_after && !cursor_greater(*lowest_after, *before)) return std::nullopt;
  return before;
}

}  // namespace

void CursorPick::offer(const nlohmann::json& item) {
  auto c = item_candidate(*from_item_, plus_one_, item);
  if (!c) return;
  if (!kept_ || cursor_greater(*c, *kept_)) kept_ = std::move(c);
}

std::optional<std::string> cursor_from_items(const std::vector<const nlohmann::json*>& items,
                                             const core::JsonPath& from_item, bool plus_one) {
  CursorPick pick(from_item, plus_one);
  for (const nlohmann::json* item : items) pick.offer(*item);
  return pick.take();
}

void PollHealth::failed(std::string_view reason) {
  if (failures_++ > 0) return;
  const std::string line =
      fmt::format(fmt::runtime(kPollFailingLine), core::one_line(name_), core::one_line(reason));
  if (report_) report_(line);
}

void PollHealth::worked() {
  if (failures_ == 0) return;
  const std::string line = fmt::format(fmt::runtime(kPollRecoveredLine), core::one_line(name_), failures_);
  failures_ = 0;
  if (report_) report_(line);
}

core::Uuid item_correlation(std::string_view nonce, std::string_view stream, std::string_view content,
                            std::size_t occurrence) {
  // Each part led by its length, so that no two item identities hash alike.
  std::string text;
  text.reserve(nonce.size() + stream.size() + content.size() + 64);
  for (std::string_view part : {nonce, stream, content}) {
    text += std::to_string(part.size());
    text.push_back(':');
    text.append(part);
  }
  text += std::to_string(occurrence);
  const auto digest = core::sha256(text);
  core::Uuid id;
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

namespace {

std::string new_nonce() {
  std::uint8_t bytes[16];
  core::random_bytes(bytes, sizeof bytes);
  return core::to_hex(bytes, sizeof bytes);
}

// Counts the items of one answer with the same stream and content, for
// item_correlation.
class Occurrences {
 public:
  std::size_t next(std::string_view stream, std::string_view content) {
    std::string key = std::to_string(stream.size());
    key.push_back(':');
    key.append(stream);
    const auto digest = core::sha256(content);
    key.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    return seen_[std::move(key)]++;
  }

 private:
  std::unordered_map<std::string, std::size_t> seen_;
};

}  // namespace

PollCycle run_poll_cycle(const PollTask& task, const std::optional<std::string>& cursor, HeldItems& held,
                         std::stop_token stop, PollProgress* progress, AnswerMark* mark) {
  PollProgress unused;
  PollProgress& out = progress ? *progress : unused;
  out = PollProgress{};
  const HttpPollConfig& config = task.config;
  core::HttpRequest request;
  request.method = config.method;
  request.url = cursor && config.cursor ? url_with_query_param(config.url, config.cursor->param, *cursor)
                                        : config.url;
  // Configured headers often carry credentials: none follows a redirect to
  // another origin.
  for (const auto& [name, value] : config.headers) request.headers.push_back({name, value, true});
  request.max_response_bytes = kPollResponseLimit;

  // A stop gives the request up.
  auto response = task.client->send(request, stop);
  if (!response) return std::unexpected(response.error().text());
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format(fmt::runtime(kPollStatusFailure), response->status));
  const std::string_view body = response->body;

  // The answer is read twice, one item at a time (never the whole document
  // when the items path allows it): first to count the items and work out
  // the cursor, so that a poll refused here publishes nothing; then to
  // publish.
  std::size_t count = 0;
  std::optional<CursorPick> pick;
  const core::JsonPath* from_item = config.cursor && task.paths->from_item ? &*task.paths->from_item : nullptr;
  if (from_item) pick.emplace(*from_item, config.cursor->plus_one);
  const ItemsRead counted = for_each_item(body, task.paths->items, [&](nlohmann::json&& item) {
    if (++count > kPollItemLimit) return false;
    if (pick) pick->offer(item);
    return true;
  });
  if (counted == ItemsRead::NotJson) return std::unexpected(std::string(kPollNotJson));
  if (counted == ItemsRead::Stopped) return std::unexpected(fmt::format(fmt::runtime(kPollTooManyItems), kPollItemLimit));
  out.items = count;
  if (count == 0) return std::optional<std::string>();

  std::optional<std::string> next = pick ? pick->take() : std::nullopt;
  // A value this long would make every later request fail to go out (and,
  // stored, every later run too).
  if (next && next->size() > kCursorLimit)
    return std::unexpected(fmt::format(fmt::runtime(kPollCursorTooLong), kCursorLimit));

  // The answer's identity is marked before its first item goes out.
  if (mark && mark->nonce.empty()) {
    std::string nonce = new_nonce();
    if (task.cursor_store) {
      if (auto marked = task.cursor_store->mark_answer(task.name, nonce); !marked)
        return std::unexpected(fmt::format(fmt::runtime(kPollMarkNotStored), marked.error().message()));
    }
    mark->nonce = std::move(nonce);
  }
  Occurrences occurrences;

  // The first item not stored (held, or not reached before the stop), and
  // each item's cursor value when the answer is let go before publishing.
  std::optional<std::size_t> first_unstored;
  std::vector<std::optional<std::string>> few_candidates;
  // A few items (a large one, say) are taken out first and published once
  // the answer is let go; many are published one at a time as they are read.
  const bool few = count <= kPollItemsTakenFirst;
  HeldItems taken;
  std::size_t position = 0;
  (void)for_each_item(body, task.paths->items, [&](nlohmann::json&& item) {
    const std::size_t at = position++;
    if (few && from_item) few_candidates.push_back(item_candidate(*from_item, config.cursor->plus_one, item));
    // A stop ends publishing here; the items from this one on are left.
    if (!few && held.empty() && stop.stop_requested()) {
      first_unstored = at;
      return false;
    }
    if (!item_passes_filters(task.paths->filters, item)) return true;
    auto stream = json_path_first_text_opt(task.paths->stream_id, item);
    if (!stream) return true;
    auto content = json_path_take_first_text(task.paths->content, item);
    if (!content) return true;
    item = nullptr;  // what is left of it is not needed while publishing
    const core::Uuid correlation =
        mark ? item_correlation(mark->nonce, *stream, *content, occurrences.next(*stream, *content))
             : core::Uuid::new_v4();
    HeldItem one{std::move(*stream), std::move(*content), correlation, false, at, mark && mark->recovering};
    // Once the store has refused an item, the rest are held behind it.
    if (few || !held.empty()) {
      (few ? taken : held).push_back(std::move(one));
    } else if (!publish_item(task, one)) {
      first_unstored = at;
      held.push_back(std::move(one));
    }
    return true;
  });
  if (first_unstored && held.empty()) {
    // Stopped: what would have been published from there on is counted.
    std::size_t looked = 0;
    (void)for_each_item(body, task.paths->items, [&](nlohmann::json&& item) {
      if (looked++ < *first_unstored) return true;
      if (item_passes_filters(task.paths->filters, item) &&
          json_path_first_text_opt(task.paths->stream_id, item) && json_path_first_text_opt(task.paths->content, item))
        ++out.unpublished;
      return true;
    });
  }
  if (!few && first_unstored && from_item) {
    // The answer is still here: its items' values are read once more.
    out.storable = storable_before(*first_unstored, [&](auto&& visit) {
      std::size_t i = 0;
      (void)for_each_item(body, task.paths->items, [&](nlohmann::json&& item) {
        visit(i++, item_candidate(*from_item, config.cursor->plus_one, item));
        return true;
      });
    });
  }
  // Swapped out, not assigned: assigning an empty string keeps the buffer.
  std::string().swap(response->body);
  for (auto& one : taken) {
    if (!first_unstored && stop.stop_requested()) first_unstored = one.position;
    if (!first_unstored) {
      if (publish_item(task, one)) continue;
      first_unstored = one.position;
      held.push_back(std::move(one));
    } else if (!held.empty()) {
      held.push_back(std::move(one));
    } else {
      ++out.unpublished;
    }
  }
  if (few && first_unstored && from_item) {
    out.storable = storable_before(*first_unstored, [&](auto&& visit) {
      for (std::size_t i = 0; i < few_candidates.size(); ++i) visit(i, std::move(few_candidates[i]));
    });
  }
  if (!first_unstored) out.storable = next;
  return next;
}

void poll_loop(const PollTask& task, std::stop_token stop) {
  const auto period = schedule_period(task.config.interval_secs);
  const auto start = std::chrono::steady_clock::now();

  // A stored cursor that cannot be read is not taken as none: it is said,
  // and no poll goes out until it has been read (tried again at every tick).
  PollHealth health(task.name, task.report);
  HeldItems held;
  std::size_t unpublished = 0;
  // Items still refused, or left by a stop, when the poller stops are said,
  // not dropped silently.
  struct SayLost {
    const PollTask& task;
    const HeldItems& held;
    const std::size_t& unpublished;
    ~SayLost() {
      if (!task.report) return;
      if (unpublished > 0)
        task.report(fmt::format(fmt::runtime(kPollStoppedInAnswerLine), core::one_line(task.name), unpublished));
      if (!held.empty())
        task.report(fmt::format(fmt::runtime(kPollItemsLostLine), core::one_line(task.name), held.size()));
    }
  } say_lost{task, held, unpublished};
  std::optional<std::string> cursor;
  AnswerMark mark;
  bool cursor_loaded = true;
  auto load_cursor = [&] {
    auto stored = task.cursor_store->get(task.name);
    cursor_loaded = stored.has_value();
    if (!stored) {
      health.failed(fmt::format(fmt::runtime(kPollCursorUnreadable), stored.error().message()));
      return;
    }
    // An answer left half published: asked again from the stored cursor,
    // its stored items passed over.
    auto marked = task.cursor_store->answer_mark(task.name);
    cursor_loaded = marked.has_value();
    if (!marked) {
      health.failed(fmt::format(fmt::runtime(kPollMarkUnreadable), marked.error().message()));
      return;
    }
    cursor = std::move(*stored);
    if (*marked) mark = AnswerMark{std::move(**marked), true};
  };
  if (task.cursor_store) load_cursor();
  // The cursor to store once the held items are stored (the answer is then
  // published), and a write the cursor store did not take (tried again at
  // every tick).
  std::optional<std::string> store_when_held_stored;
  struct Unstored {
    std::optional<std::string> value;
    bool settle = false;
  };
  std::optional<Unstored> unstored;
  // Whether the cursor store takes `value`; said when it does not. With
  // `settle` the answer is published: its mark goes in the same write.
  auto store_cursor = [&](std::optional<std::string> value, bool settle) {
    if (!task.cursor_store) return true;
    auto stored = settle ? task.cursor_store->settle_answer(
                               task.name, value ? std::optional<std::string_view>(*value) : std::nullopt)
                         : task.cursor_store->set(task.name, *value);
    if (auto notice = task.cursor_store->take_notice(); notice && task.report)
      task.report(fmt::format("connector '{}' (http_poll): {}\n", core::one_line(task.name), core::one_line(*notice)));
    if (stored) {
      unstored.reset();
      if (settle) mark = AnswerMark{};
      return true;
    }
    unstored = Unstored{std::move(value), settle};
    health.failed(fmt::format(fmt::runtime(kPollCursorNotStored), stored.error().message()));
    return false;
  };
  bool said_no_cursor_value = false;

  for (std::uint64_t tick = 1;; ++tick) {
    const auto due = start + period * static_cast<std::int64_t>(tick);
    // When the tick is already due and a stop was asked for, either may win.
    if (stop.stop_requested() && (std::chrono::steady_clock::now() < due || coin_flip())) return;
    if (!core::sleep_until(due, stop) && (std::chrono::steady_clock::now() < due || coin_flip())) return;

    if (!cursor_loaded) {
      load_cursor();
      if (!cursor_loaded) continue;
    }
    if (unstored && !store_cursor(unstored->value, unstored->settle)) continue;
    // Items the store refused go first; no request goes out while any is held.
    if (!held.empty()) {
      auto refused = publish_held(task, held, stop);
      if (refused) {
        health.failed(fmt::format(fmt::runtime(kPollItemsNotStored), held.size(), *refused));
        continue;
      }
      if (!held.empty()) return;  // stopped
      if (!store_cursor(std::exchange(store_when_held_stored, std::nullopt), true)) continue;
    }
    PollProgress progress;
    auto polled = run_poll_cycle(task, cursor, held, stop, &progress, task.cursor_store ? &mark : nullptr);
    if (!polled) {
      if (stop.stop_requested()) return;  // the request was given up for the stop
      health.failed(polled.error());
      continue;
    }
    if (task.config.cursor && progress.items > 0 && !*polled) {
      if (!std::exchange(said_no_cursor_value, true) && task.report)
        task.report(fmt::format(fmt::runtime(kPollNoCursorValueLine), core::one_line(task.name),
                                core::one_line(task.config.cursor->from_item)));
    } else if (*polled) {
      said_no_cursor_value = false;
    }
    unpublished = progress.unpublished;
    if (*polled) {
      if (!held.empty() || unpublished > 0) store_when_held_stored = *polled;
      cursor = std::move(*polled);
    }
    // While the cursor store does not take the cursor, nothing more is
    // published: a restart would publish it all again. An answer published
    // whole settles its mark with its cursor.
    const bool whole = held.empty() && unpublished == 0 && progress.items > 0;
    const bool cursor_stored =
        whole ? store_cursor(progress.storable, true) : (!progress.storable || store_cursor(progress.storable, false));
    if (unpublished > 0) return;  // stopped
    if (!cursor_stored) continue;
    if (!held.empty()) {
      // The refusal's words: the next try of the first held item tells them.
      auto refused = publish_held(task, held, stop);
      if (refused) {
        health.failed(fmt::format(fmt::runtime(kPollItemsNotStored), held.size(), *refused));
        continue;
      }
      if (!held.empty()) return;  // stopped
      if (!store_cursor(std::exchange(store_when_held_stored, std::nullopt), true)) continue;
    }
    health.worked();
  }
}

StartResult HttpPollConnector::start(std::string name, ConnectorContext ctx) {
  if (!core::is_http_token(config_.method)) {
    return std::unexpected(
        ConnectorError::invalid_config(fmt::format(fmt::runtime(kInvalidHttpMethodFormat), config_.method)));
  }
  const std::uint64_t base = std::max(std::min(config_.interval_secs, kLongestIntervalSecs), kShortestTimeoutBaseSecs);
  auto client = std::make_shared<const core::HttpClient>(
      core::HttpClientOptions{.timeout = std::chrono::milliseconds(std::chrono::seconds(2 * base))});

  PollReport report = [ctx](std::string_view line) { ctx.say(line); };
  auto task = std::make_shared<const PollTask>(PollTask{
      name, config_, paths_, std::move(client), ctx.bus,
      config_.cursor && config_.cursor->persist ? ctx.cursor_store : nullptr, std::move(report)});
  return spawn_plugin(std::move(name), kHttpPollType, [task](std::stop_token stop) { poll_loop(*task, stop); });
}

std::expected<std::unique_ptr<Connector>, std::string> build_http_poll(const config::YamlValue& entry) {
  auto config = read_http_poll_config(entry);
  if (!config) return std::unexpected(config.error());
  if (config->interval_secs == 0) return std::unexpected(ConnectorError::invalid_config(std::string(kIntervalTooShort)).message());
  auto paths = compile_poll_paths(*config);
  if (!paths) return std::unexpected(paths.error().message());
  return std::make_unique<HttpPollConnector>(std::move(*config),
                                             std::make_shared<const CompiledPollPaths>(std::move(*paths)));
}

}  // namespace velk::connectors
