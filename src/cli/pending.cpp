// Arms whose engines are not part of this build yet.
#include <fmt/format.h>

#include "cli/commands.hpp"

namespace velk::cli {
namespace {
Outcome pending(std::string_view name) {
  return std::unexpected(fmt::format("`velk {}` is not available in this build yet", name));
}
}  // namespace

Outcome run_events(const Events&, const std::filesystem::path&) { return pending("events"); }
Outcome run_verify(const Verify&, const std::filesystem::path&) { return pending("verify"); }
Outcome runs(const std::optional<std::string>&, std::uint64_t, bool, const std::filesystem::path&) {
  return pending("runs");
}


}  // namespace velk::cli
