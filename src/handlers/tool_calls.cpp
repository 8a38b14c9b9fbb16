#include "handlers/tool_calls.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "handlers/run_pipeline.hpp"
#include "runtime/result_text.hpp"

namespace velk::handlers {

ToolCallLedger::ToolCallLedger(events::EventBusPtr bus, core::Uuid correlation_id)
    : bus_(std::move(bus)), correlation_id_(correlation_id) {}

std::optional<std::uint64_t> ToolCallLedger::open(const std::string& step_stream, const std::string& call_id,
                                                  std::string tool_name, std::string arguments_preview) {
  std::lock_guard lock(mu_);
  if (closed_) return std::nullopt;
  const std::uint64_t ticket = next_ticket_++;
  open_.emplace(ticket, OpenCall{step_stream, call_id, std::chrono::steady_clock::now()});
  emit_engine_event(*bus_, step_stream,
                    events::ToolCallRequested{
                        .tool_name = std::move(tool_name), .arguments = std::move(arguments_preview), .call_id = call_id},
                    correlation_id_);
  return ticket;
}

bool ToolCallLedger::complete(std::uint64_t ticket, std::string result, std::uint64_t duration_ms) {
  std::lock_guard lock(mu_);
  auto it = open_.find(ticket);
  if (closed_ || it == open_.end()) return false;
  const OpenCall call = std::move(it->second);
  open_.erase(it);
  publish_completed(call.step_stream, call.call_id, std::move(result), duration_ms);
  return true;
}

void ToolCallLedger::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [ticket, call] : open_) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - call.opened).count();
    publish_completed(call.step_stream, call.call_id, fmt::format(fmt::runtime(kToolError), kErrToolCallStopped),
                      static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
  }
  open_.clear();
}

void ToolCallLedger::publish_completed(const std::string& step_stream, const std::string& call_id, std::string result,
                                       std::uint64_t duration_ms) {
  const bool is_error = runtime::is_error_result(result);
  std::string preview = runtime::cut_utf8(result, kPreviewBytes);
  emit_engine_event(*bus_, step_stream,
                    events::ToolCallCompleted{.call_id = call_id,
                                              .result = std::move(result),
                                              .result_preview = std::move(preview),
                                              .is_error = is_error,
                                              .duration_ms = duration_ms},
                    correlation_id_);
}

}  // namespace velk::handlers
