// The HTTP polling connector: at a fixed interval it requests a URL, reads
// the answer as JSON, cuts it into items with a JSONPath, keeps the items
// that pass the filter rules and publishes each as an inbound message. A
// cursor taken from the items goes back as a query parameter of the next
// request and can be kept across restarts in the cursor store.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/yaml.hpp"
#include "connectors/connector.hpp"
#include "connectors/error.hpp"
#include "connectors/extract.hpp"
#include "core/http_client.hpp"
#include "core/jsonpath.hpp"
#include "events/bus.hpp"

namespace velk::connectors {

inline constexpr std::string_view kHttpPollType = "http_poll";
inline constexpr std::string_view kInvalidHttpMethodFormat = "invalid HTTP method '{}'";
inline constexpr std::string_view kIntervalTooShort = "interval_secs must be at least 1";
// Larger answers fail the cycle.
inline constexpr std::size_t kPollResponseLimit = 16 * 1024 * 1024;
// A longer cursor value is not taken: the cycle fails and the cursor stays.
inline constexpr std::size_t kCursorLimit = 4096;
// An answer with more items fails the cycle.
inline constexpr std::size_t kPollItemLimit = 1'000'000;
// An answer with at most this many items has them taken out before any is
// published, so that the answer's text is let go first.
inline constexpr std::size_t kPollItemsTakenFirst = 64;

// On standard error, once when polls begin to fail (with the first failed
// poll's reason) and once when a poll works again; the failed polls between
// are not said one by one.
inline constexpr std::string_view kPollFailingLine = "connector '{}' (http_poll): polling fails: {}\n";
inline constexpr std::string_view kPollRecoveredLine =
    "connector '{}' (http_poll): polling works again after {} failed poll(s)\n";
// Why a poll failed (never the URL or a header value, which may carry a token).
inline constexpr std::string_view kPollStatusFailure = "the endpoint answered HTTP {}";
inline constexpr std::string_view kPollNotJson = "the answer is not JSON";
inline constexpr std::string_view kPollTooManyItems = "the answer holds more than {} items";
inline constexpr std::string_view kPollCursorTooLong = "the cursor value is longer than {} bytes";
inline constexpr std::string_view kPollCursorUnreadable = "the stored cursor cannot be read: {}";
inline constexpr std::string_view kPollCursorNotStored = "the new cursor cannot be stored: {}";
inline constexpr std::string_view kPollMarkNotStored = "the answer's mark cannot be stored: {}";
inline constexpr std::string_view kPollMarkUnreadable = "the answer's mark cannot be read: {}";
// Said once while answers with items give no cursor value (reset when one
// does): the connector's name, the `from_item` path.
inline constexpr std::string_view kPollNoCursorValueLine =
    "connector '{}' (http_poll): the answer's items carry no cursor value at {}: each poll asks for them again\n";
// Said at a stop that came while an answer was being published: the
// connector's name, how many of its items are not published.
inline constexpr std::string_view kPollStoppedInAnswerLine =
    "connector '{}' (http_poll): stopped with {} item(s) of an answer not published; the stored cursor is not past "
    "them\n";
inline constexpr std::string_view kPollItemsNotStored = "the event store refused {} item(s), kept to publish again: {}";
// Said once at a stop that leaves refused items unpublished.
inline constexpr std::string_view kPollItemsLostLine =
    "connector '{}' (http_poll): {} item(s) the event store refused are not published (stopped)\n";

struct PollExtract {
  std::string items;      // evaluated on the whole answer: one item per node
  std::string stream_id;  // evaluated on each item
  std::string content;
  std::optional<std::string> user;  // compiled, never published
};

struct CursorConfig {
  std::string param;      // query parameter carrying the cursor
  std::string from_item;  // JSONPath of the cursor value inside an item
  bool plus_one = false;
  bool persist = true;
};

struct HttpPollConfig {
  std::optional<std::string> name;
  std::string url;
  std::string method = "GET";
  std::map<std::string, std::string> headers;
  std::uint64_t interval_secs = 5;
  PollExtract extract;
  std::optional<CursorConfig> cursor;
  std::vector<std::pair<std::string, FilterRule>> filter;  // path -> rule
  std::optional<std::string> pipeline;
  std::string pipeline_input = "message";
};

// Reads an entry with the shared record rules; the error is the reader's text.
std::expected<HttpPollConfig, std::string> read_http_poll_config(const config::YamlValue& entry);

struct CompiledPollPaths {
  core::JsonPath items;
  core::JsonPath stream_id;
  core::JsonPath content;
  std::vector<CompiledFilter> filters;
  std::optional<core::JsonPath> user;
  std::optional<core::JsonPath> from_item;
};

// Compiles extract.items, .stream_id, .content, .user, cursor.from_item and
// the filter keys, in that order; the first bad path gives InvalidConfig.
std::expected<CompiledPollPaths, ConnectorError> compile_poll_paths(const HttpPollConfig& config);

// `url` with `param=value` appended to its query, form-urlencoded, after any
// query it has and before any fragment.
std::string url_with_query_param(std::string_view url, std::string_view param, std::string_view value);

// The greatest cursor candidate of items offered one at a time (the rules
// of cursor_from_items).
class CursorPick {
 public:
  CursorPick(const core::JsonPath& from_item, bool plus_one) : from_item_(&from_item), plus_one_(plus_one) {}
  void offer(const nlohmann::json& item);
  std::optional<std::string> take() { return std::move(kept_); }

 private:
  const core::JsonPath* from_item_;
  bool plus_one_;
  std::optional<std::string> kept_;
};

// The greatest cursor candidate of the items: strings as they are, numbers
// as their text (integers plus one with `plus_one`, floats then giving
// none), other values none. Texts that are both decimal 64-bit integers
// compare as numbers, others byte-wise.
std::optional<std::string> cursor_from_items(const std::vector<const nlohmann::json*>& items,
                                             const core::JsonPath& from_item, bool plus_one);

// Where a poller's lines go (a started poller: the context's say); none: nowhere.
using PollReport = std::function<void(std::string_view line)>;

// What a running poller needs; copied into its task at start.
struct PollTask {
  std::string name;  // event source, `connector`, cursor store key
  HttpPollConfig config;
  std::shared_ptr<const CompiledPollPaths> paths;
  std::shared_ptr<const core::HttpClient> client;
  events::EventBusPtr bus;
  std::shared_ptr<CursorStore> cursor_store;  // only with a persisted cursor
  PollReport report;
};

// The outcome of one poll: the new cursor value (none when the answer gave
// none), or why the poll failed.
using PollCycle = std::expected<std::optional<std::string>, std::string>;

// An item whose rows the event store refused: kept in memory, since the
// cursor has already moved past it, and published again before the next
// request goes out. `message_stored`: its UserMessageReceived is in the
// store and only the PipelineRequested is left.
struct HeldItem {
  std::string stream;
  std::string content;
  core::Uuid correlation;
  bool message_stored = false;
  std::size_t position = 0;  // among the answer's items, from 0
  // Whether the store may already hold the item's rows (its answer was being
  // published when the poller last stopped): looked up before publishing.
  bool check_stored = false;
};
using HeldItems = std::vector<HeldItem>;

// Publishes the held items in order; those the store still refuses stay
// held, and so do those not tried once `stop` came. The store's last error
// when any stayed for a refusal, else nothing.
std::optional<std::string> publish_held(const PollTask& task, HeldItems& held, std::stop_token stop = {});

// What a poll leaves to its loop besides the new cursor value.
struct PollProgress {
  std::size_t items = 0;  // the answer's items
  // The cursor value that may be stored now: the new one when every item is
  // stored; else the greatest value of the items before the first one not
  // stored, when every item from that one on has a greater value (so a
  // request from it asks for them again); else none (the stored one stays).
  std::optional<std::string> storable;
  // Items a stop left unpublished and unheld that would have been published.
  std::size_t unpublished = 0;
};

// An answer's identity while its items are published. With a cursor store,
// the nonce is marked there before the first item goes out and the mark is
// dropped in the transaction that stores the answer's cursor; each item's
// correlation id is drawn from the nonce, its stream, content and how many
// items before it in the answer had the same two (item_correlation). A
// poller that finds a mark at start asks from the stored cursor again, with
// the marked nonce, and passes over the items whose rows the event store
// already holds: an item is published once across a crash.
struct AnswerMark {
  std::string nonce;        // empty: a new one is drawn for the next answer
  bool recovering = false;  // the nonce was found marked: items may be stored
};

// The version-4 form of SHA-256 over the nonce and the item's identity.
core::Uuid item_correlation(std::string_view nonce, std::string_view stream, std::string_view content,
                            std::size_t occurrence);

// One poll: sends the request (with the cursor when one is configured and
// held), works out the new cursor value, publishes the items that pass in
// order, and yields that value; what may be stored as the cursor goes into
// `progress` (a poll writes no cursor: its loop does). A failed poll (no
// answer, a status outside 2xx, an answer over kPollResponseLimit bytes or
// kPollItemLimit items or not JSON, a cursor value over kCursorLimit)
// publishes nothing and says why. Items whose rows the event store refuses
// (and every item after the first refused one) are appended to `held`, never
// dropped; `held` must be empty on entry. Once `stop` comes no further item
// is published.
// `mark`, when given, is the answer's identity (drawn and, with a cursor
// store, marked when empty); without one each item gets a random id.
PollCycle run_poll_cycle(const PollTask& task, const std::optional<std::string>& cursor, HeldItems& held,
                         std::stop_token stop = {}, PollProgress* progress = nullptr, AnswerMark* mark = nullptr);

// Whether a poller's polls work: says the start of a run of failed polls and
// its end (kPollFailingLine, kPollRecoveredLine) through `report`.
class PollHealth {
 public:
  PollHealth(std::string name, PollReport report) : name_(std::move(name)), report_(std::move(report)) {}
  void failed(std::string_view reason);
  void worked();

 private:
  std::string name_;
  PollReport report_;
  std::uint64_t failures_ = 0;
};

// The task body: loads the stored cursor, then polls every interval (the
// first poll one interval after start; missed ticks are caught up) until
// `stop`. While the stored cursor cannot be read, each tick tries again and
// polls nothing. While items the event store refused are held, each tick
// publishes them again and polls nothing until all are stored. The cursor is
// stored only as far as the items before it are stored (PollProgress); a
// cursor the store does not take is tried again at each tick. A stop ends
// publishing at the next item. Failed polls, an unreadable or unstored cursor
// and refused items are said through PollHealth; items still held at the
// stop are said with kPollItemsLostLine, items a stop left unpublished with
// kPollStoppedInAnswerLine.
void poll_loop(const PollTask& task, std::stop_token stop);

class HttpPollConnector final : public Connector {
 public:
  HttpPollConnector(HttpPollConfig config, std::shared_ptr<const CompiledPollPaths> paths)
      : config_(std::move(config)), paths_(std::move(paths)) {}

  std::string_view name() const override { return kHttpPollType; }
  // Checks the method ("invalid HTTP method '{}'") and spawns the poller.
  StartResult start(std::string name, ConnectorContext ctx) override;

  const HttpPollConfig& config() const { return config_; }

 private:
  HttpPollConfig config_;
  std::shared_ptr<const CompiledPollPaths> paths_;
};

// The factory's build: the entry read, interval checked, paths compiled.
std::expected<std::unique_ptr<Connector>, std::string> build_http_poll(const config::YamlValue& entry);

}  // namespace velk::connectors
