#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "events/store/sql.hpp"

namespace sql = velk::events::sql;

// The statements are part of the file format: their exact bytes are fixed.
TEST(EventStoreStatements, ExactLengthsAndLayout) {
  struct Case {
    std::string_view text;
    std::size_t bytes;
  };
  const Case cases[] = {
      {sql::kPragmas, 63},       {sql::kSchema, 784},      {sql::kHashColumnTest, 68},
      {sql::kMigration, 143},    {sql::kNextSequence, 246}, {sql::kInsert, 207},
      {sql::kChain, 114},        {sql::kReadUnmatched, 398},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.size(), c.bytes) << c.text;
    EXPECT_FALSE(c.text.ends_with("\n")) << c.text;
    EXPECT_EQ(c.text.find(" \n"), std::string_view::npos) << c.text;
  }
  EXPECT_EQ(sql::kReadStream,
            "SELECT data, sequence FROM events WHERE stream_id = ?1 AND sequence >= ?2 ORDER BY sequence ASC");
  EXPECT_EQ(sql::kReadAll, "SELECT id, data, sequence FROM events WHERE id > ?1 ORDER BY id ASC LIMIT ?2");
}
