// The store line of the serve banner.
#include "cli/serve.hpp"

#include <gtest/gtest.h>

namespace velk::cli {
namespace {

// Only the part between the user's colon and the @ turns into ***. A URL with no password, and
// text that is no URL, come back unchanged, as does the path of a SQLite store.
TEST(ServeStoreDisplay, HidesOnlyThePasswordOfAUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgres://user:pw@db:5432/velk", "postgres://user:***@db:5432/velk"},
      {"postgres://user@db/velk", "postgres://user@db/velk"},
      {"postgres://db/velk", "postgres://db/velk"},
      {"not a url", "not a url"},
  };
  for (const auto& [url, shown] : cases)
    EXPECT_EQ(store_display(events::StoreBackend::postgres(url)), shown) << url;
  EXPECT_EQ(store_display(events::StoreBackend::sqlite("/p/.velk/events.db")), "/p/.velk/events.db");
}

}  // namespace
}  // namespace velk::cli
