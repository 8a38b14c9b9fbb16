// Reading a run's events from the store.
#include <fmt/format.h>

#include "cli/observe/app.hpp"

namespace velk::cli::observe {

std::expected<std::vector<events::Event>, std::string> ObserveApp::load_run_events(events::EventStore& store,
                                                                                   const std::string& stream_id) {
  auto read = store.read_stream(stream_id, 1);
  // Only a failed read becomes an error, with the stream's id in its text; a read that gives no
  // events is passed on as an empty vector.
  if (!read) return std::unexpected(fmt::format("failed to read stream {}: {}", stream_id, read.error().message()));
  return std::move(*read);
}

}  // namespace velk::cli::observe
