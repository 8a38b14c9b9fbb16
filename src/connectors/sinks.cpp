#include "connectors/sinks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "connectors/entry.hpp"
#include "core/text.hpp"
#include "core/timer.hpp"

namespace velk::connectors {
namespace {

namespace d = config::detail;

// How long, at least, a stopping output retries a failed read-back of its
// backlog.
constexpr std::chrono::seconds kDrainReadRetry{1};

const d::RecordDef<StdoutConfig>& stdout_def() {
  using R = StdoutConfig;
  static const d::RecordDef<R> def{"StdoutConfig", {}, {
      entry::opt_text<R>("name", &R::name),
      entry::text_list<R>("on", &R::on),
      entry::text<R>("template", &R::template_source, true),
      d::flag<R>("newline", &R::newline),
  }};
  return def;
}

const d::RecordDef<FileAppendConfig>& file_append_def() {
  using R = FileAppendConfig;
  static const d::RecordDef<R> def{"FileAppendConfig", {}, {
      entry::opt_text<R>("name", &R::name),
      entry::text<R>("path", &R::path, true),
      entry::text_list<R>("on", &R::on),
      entry::text<R>("template", &R::template_source, true),
      d::flag<R>("newline", &R::newline),
  }};
  return def;
}

// The entry's template, compiled once for the output's whole life.
std::expected<CompiledTemplates, std::string> compile_body(const std::string& source) {
  auto compiled = compile_all({{"body", source}});
  if (!compiled) return std::unexpected(fmt::format(fmt::runtime(kTemplateBuildFormat), compiled.error().text));
  return std::move(*compiled);
}

void finish_line(std::string& text, bool newline) {
  if (newline && (text.empty() || text.back() != '\n')) text.push_back('\n');
}

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes all of `text`; the error number of a failed write.
std::optional<int> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// How long a file_append target that takes no more (a pipe whose reader
// does not read) is waited for before the delivery fails, as long as none of
// the record has gone out.
constexpr int kTargetWriteWaitMs = 1000;
// Once part of a record is out, how often the wait for the rest looks
// whether the shut-down's grace is over.
constexpr int kPartWaitSliceMs = 100;

// How a write of one record ended.
struct WriteEnd {
  std::optional<int> error;  // the error number; none when all went out
  bool cut = false;          // the shut-down's grace ended it
  std::size_t written = 0;   // bytes out
};

// Writes all of `pieces` to a descriptor opened without blocking. Until a
// byte is out, a target that stays full past kTargetWriteWaitMs fails with
// EAGAIN (nothing of the record is out); once one is out the rest is waited
// for, however long, until the shut-down's grace is over: a reader never
// gets a record cut short while the output runs. `pieces` is used up.
WriteEnd writev_all_waiting(int fd, std::vector<iovec>& pieces, const detail::ShutdownGrace& shutdown) {
  WriteEnd end;
  std::size_t first = 0;
  while (first < pieces.size()) {
    if (pieces[first].iov_len == 0) {
      ++first;
      continue;
    }
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, &pieces[first], count);
    if (n >= 0) {
      auto left = static_cast<std::size_t>(n);
      end.written += left;
      while (left > 0) {
        const std::size_t step = std::min(left, pieces[first].iov_len);
        pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + step;
        pieces[first].iov_len -= step;
        left -= step;
        if (pieces[first].iov_len == 0) ++first;
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      end.error = errno;
      return end;
    }
    if (end.written == 0) {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, kTargetWriteWaitMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        end.error = EAGAIN;
        return end;
      }
      continue;
    }
    for (;;) {
      if (shutdown.over()) {
        end.cut = true;
        return end;
      }
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, kPartWaitSliceMs);
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
  }
  return end;
}

// Opens `path` for appending and writes `pieces` (and a line feed when
// `newline` asks for one the text lacks) in one write where the system
// takes them in one; the reason when that failed. The open never blocks: a
// named pipe without a reader fails at once (ENXIO), and a target that takes
// none of the record within a short wait fails the delivery. `half_line` says
// that an earlier record was left partly written: with `newline` a line feed
// then goes first, so that this record does not continue that line.
std::optional<std::string> append_pieces(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                         bool newline, const detail::ShutdownGrace& shutdown, bool& half_line) {
  static const char kLineFeed = '\n';
  std::vector<iovec> out;
  std::string joined;
  const bool end_half_line = newline && half_line;
  if (end_half_line) out.push_back(iovec{const_cast<char*>(&kLineFeed), 1});
  if (pieces.size() + 2 < IOV_MAX) {
    out.reserve(pieces.size() + 2);
    for (std::string_view piece : pieces) {
      if (!piece.empty()) out.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    }
  } else {
    // More pieces than one write takes (a template's loop): joined, so
    // that the line still goes out in one write.
    for (std::string_view piece : pieces) joined += piece;
    out.push_back(iovec{joined.data(), joined.size()});
  }
  const bool ends_line = out.size() > (end_half_line ? 1u : 0u) && out.back().iov_len > 0 &&
                         static_cast<const char*>(out.back().iov_base)[out.back().iov_len - 1] == '\n';
  if (newline && !ends_line) out.push_back(iovec{const_cast<char*>(&kLineFeed), 1});
  std::size_t total = 0;
  for (const iovec& piece : out) total += piece.iov_len;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return fmt::format(fmt::runtime(kOpenFailedFormat), path.string(), os_error(errno));
  const WriteEnd end = writev_all_waiting(fd, out, shutdown);
  ::close(fd);
  if (end.written > 0) half_line = false;
  if (!end.error && !end.cut) return std::nullopt;
  if (end.written == 0) return fmt::format(fmt::runtime(kWriteFailedFormat), os_error(*end.error));
  // Part of the record is out: said, and the line it left open is ended
  // before the next record.
  half_line = true;
  const std::string why = end.cut ? std::string(kCutAtShutdown) : os_error(*end.error);
  return fmt::format(fmt::runtime(kPartlyDeliveredFormat), why, end.written, total);
}

// Renders `record` and appends the text to `path` (opened anew each time);
// the reason when that failed. The text goes out in the pieces the template
// made it of: a long value in it is not copied again.
std::optional<std::string> append_one(const std::filesystem::path& path, const CompiledTemplates& templates,
                                      bool newline, OutboundEvent record, const detail::ShutdownGrace& shutdown,
                                      bool& half_line) {
  std::optional<std::string> failure;
  auto rendered = templates.front().second->render_pieces_taking(
      template_context(std::move(record)), [&](std::span<const std::string_view> pieces) {
        failure = append_pieces(path, pieces, newline, shutdown, half_line);
      });
  if (!rendered) return std::move(rendered.error());
  return failure;
}

}  // namespace

namespace detail {

bool is_delivery_echo(const events::Event& e, std::string_view sink, std::string_view sink_type) {
  if (const auto* ok = e.kind.get_if<events::OutboundDispatched>()) {
    return (ok->sink == sink && ok->sink_type == sink_type) || ok->triggered_by == events::OutboundDispatched::kTag ||
           ok->triggered_by == events::OutboundFailed::kTag;
  }
  if (const auto* bad = e.kind.get_if<events::OutboundFailed>()) {
    return (bad->sink == sink && bad->sink_type == sink_type) ||
           bad->triggered_by == events::OutboundDispatched::kTag || bad->triggered_by == events::OutboundFailed::kTag;
  }
  return false;
}

ShutdownGrace::ShutdownGrace(std::stop_token stop, std::chrono::milliseconds grace,
                             std::shared_ptr<ShutdownProgress> progress)
    : grace_(grace), progress_(std::move(progress)) {
  on_stop_.emplace(std::move(stop), [this] { begin(); });
}

void ShutdownGrace::begin() {
  std::lock_guard lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + grace_;
  deadline_ = deadline;
  watcher_ = core::Task([cut = cut_, deadline](std::stop_token gone) mutable {
    if (core::sleep_until(deadline, gone)) cut.request_stop();
  });
}

bool ShutdownGrace::over() const {
  if (cut_.stop_requested()) return true;
  std::lock_guard lock(mu_);
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

std::chrono::steady_clock::time_point ShutdownGrace::deadline() const {
  std::lock_guard lock(mu_);
  return deadline_.value_or(std::chrono::steady_clock::now() + grace_);
}

void ShutdownGrace::step() const {
  if (progress_) progress_->step();
}

void receive_loop(events::CatchUpSubscription& sub, std::stop_token stop,
                  const std::function<void(events::SharedEvent)>& handle, const ShutdownGrace* grace,
                  const std::function<void(const std::vector<events::SharedEvent>&)>& cancel_all) {
  while (!stop.stop_requested()) {
    auto got = sub.recv(std::nullopt, stop);
    if (got.status == core::RecvStatus::Stopped) break;
    if (got.status != core::RecvStatus::Value) return;  // the bus is gone
    handle(std::move(*got.value));
  }
  // Shut-down: what was offered until now still belongs to this output,
  // taken one at a time (a backlog is read back from the store by pages).
  // Sealing and reading back use the store's one connection, which an append
  // holds while it waits out a write lock held elsewhere (up to the store's
  // longest wait, for each append queued before): the output counts as
  // waiting for the store meanwhile, as it does while it records, so that
  // shut-down does not give up on it for the stall.
  ShutdownProgress* progress = grace != nullptr ? grace->progress() : nullptr;
  {
    ShutdownProgress::Storing reading(progress);
    sub.seal();
  }
  constexpr std::size_t kCancelBatch = 256;
  // A read-back that fails is tried again (every 100 ms) until the grace is
  // over, and for at least kDrainReadRetry, so that a store that cannot be
  // read for a moment does not leave the rest of the backlog without records.
  auto next = [&]() -> std::optional<events::SharedEvent> {
    auto bound = std::chrono::steady_clock::now() + kDrainReadRetry;
    if (grace != nullptr) bound = std::max(bound, grace->deadline());
    ShutdownProgress::Storing reading(progress);
    auto got = sub.recv(bound);
    if (got.status != core::RecvStatus::Value) return std::nullopt;
    return std::move(*got.value);
  };
  while (auto e = next()) {
    if (cancel_all && grace != nullptr && grace->over()) {
      std::vector<events::SharedEvent> batch{std::move(*e)};
      while (batch.size() < kCancelBatch) {
        auto more = next();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      cancel_all(batch);
      grace->step();
      continue;
    }
    handle(std::move(*e));
    if (grace != nullptr) grace->step();
  }
  sub.close();
}

void record_cancelled(const ConnectorContext& ctx, const std::string& name, std::string_view type,
                      const KindSet& kinds, const std::vector<events::SharedEvent>& batch) {
  std::vector<events::Event> records;
  for (const auto& e : batch) {
    if (!admits(kinds, e->kind.kind_tag()) || is_delivery_echo(*e, name, type)) continue;
    auto record = events::Event::create(
        e->stream_id,
        events::OutboundFailed{name, std::string(type), std::string(kCancelledAtShutdown), std::string(e->kind.kind_tag())},
        name);
    record.correlation_id = e->correlation_id;
    records.push_back(std::move(record));
  }
  if (records.empty()) return;
  std::size_t refused = 0;
  std::string why;
  ShutdownProgress::Storing storing(ctx.progress.get());
  for (auto& outcome : ctx.bus->publish_batch(std::move(records))) {
    if (outcome) continue;
    if (refused++ == 0) why = outcome.error().message();
  }
  if (refused > 0)
    ctx.say(fmt::format(fmt::runtime(kCancelledNotStoredLine), core::one_line(name), refused, core::one_line(why)));
}

}  // namespace detail

StartResult StdoutSink::start(std::string name, ConnectorContext ctx) {
  auto sub = std::make_shared<events::CatchUpSubscription>(take_subscription(*ctx.bus));
  auto progress = std::make_shared<ShutdownProgress>();
  auto body = [sub, progress, ctx, name, fd = fd_, config = config_, kinds = kinds_, templates = templates_,
               grace = shutdown_grace()](std::stop_token stop) {
    detail::ShutdownGrace shutdown(stop, grace, progress);
    bool failure_said = false;
    detail::receive_loop(*sub, stop, [&](events::SharedEvent shared) {
      if (!admits(kinds, shared->kind.kind_tag())) return;
      if (shutdown.over()) return;  // past the grace: not printed, and stdout records nothing
      auto record = OutboundEvent::from_event(*shared);
      shared.reset();  // the record holds the texts now
      auto rendered = render_all(templates, std::move(record));
      if (!rendered) return;
      std::string text = std::move(rendered->front());
      finish_line(text, config.newline);
      // Text other parts of the program buffered in stdio goes out first.
      if (fd == STDOUT_FILENO) std::fflush(stdout);
      // The output records no deliveries, so a reader that left would
      // otherwise go unnoticed: the first failure is said, once.
      if (auto err = write_all(fd, text); err && !failure_said) {
        failure_said = true;
        ctx.say(fmt::format(fmt::runtime(kStdoutWriteFailedLine), core::one_line(name), os_error(*err)));
      }
    }, &shutdown);
  };
  PluginHandle handle = spawn_plugin(std::move(name), kStdoutType, std::move(body));
  handle.progress = std::move(progress);
  return handle;
}

std::expected<std::unique_ptr<OutputSink>, std::string> build_stdout(const config::YamlValue& value, int fd) {
  auto cfg = entry::read(value, stdout_def());
  if (!cfg) return std::unexpected(cfg.error());
  auto templates = compile_body(cfg->template_source);
  if (!templates) return std::unexpected(templates.error());
  KindSet kinds = kind_set_from_on(cfg->on);
  return std::make_unique<StdoutSink>(std::move(*cfg), std::move(kinds), std::move(*templates), fd);
}

StartResult FileAppendSink::start(std::string name, ConnectorContext ctx) {
  const std::filesystem::path path = ctx.resolve(config_.path);
  auto sub = std::make_shared<events::CatchUpSubscription>(take_subscription(*ctx.bus));
  auto progress = std::make_shared<ShutdownProgress>();
  ctx.progress = progress;
  auto body = [sub, progress, name, ctx, path, config = config_, kinds = kinds_, templates = templates_,
               grace = shutdown_grace()](std::stop_token stop) {
    detail::ShutdownGrace shutdown(stop, grace, progress);
    bool half_line = false;  // a record was left partly written
    detail::receive_loop(*sub, stop, [&](events::SharedEvent shared) {
      const events::Event& e = *shared;
      if (!admits(kinds, e.kind.kind_tag())) return;
      if (detail::is_delivery_echo(e, name, kFileAppendType)) return;
      const std::string triggered_by(e.kind.kind_tag());
      const std::string stream_id = e.stream_id;
      const std::optional<core::Uuid> correlation_id = e.correlation_id;
      std::optional<std::string> failure;
      if (shutdown.over()) {
        failure = std::string(kCancelledAtShutdown);
      } else {
        OutboundEvent record = OutboundEvent::from_event(e);
        // The record holds the texts now: this output's share of the event
        // is let go before the rendering (`e` is not used past here).
        shared.reset();
        failure = append_one(path, templates, config.newline, std::move(record), shutdown, half_line);
      }
      shutdown.step();  // decided; what is left is recording it
      if (failure) {
        ctx.emit(events::OutboundFailed{name, std::string(kFileAppendType), *failure, triggered_by}, name,
                 stream_id, correlation_id);
      } else {
        ctx.emit(events::OutboundDispatched{name, std::string(kFileAppendType), kFileAppendStatus, triggered_by}, name,
                 stream_id, correlation_id);
      }
    }, &shutdown, [&](const std::vector<events::SharedEvent>& batch) {
      detail::record_cancelled(ctx, name, kFileAppendType, kinds, batch);
    });
  };
  PluginHandle handle = spawn_plugin(std::move(name), kFileAppendType, std::move(body));
  handle.progress = std::move(progress);
  return handle;
}

std::expected<std::unique_ptr<OutputSink>, std::string> build_file_append(const config::YamlValue& value) {
  auto cfg = entry::read(value, file_append_def());
  if (!cfg) return std::unexpected(cfg.error());
  auto templates = compile_body(cfg->template_source);
  if (!templates) return std::unexpected(templates.error());
  KindSet kinds = kind_set_from_on(cfg->on);
  return std::make_unique<FileAppendSink>(std::move(*cfg), std::move(kinds), std::move(*templates));
}

}  // namespace velk::connectors
