#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/stream_ref.hpp"

namespace velk::cli {
namespace {

TEST(StreamRef, NamesOneStreamOrSaysWhichItCouldBe) {
  const std::vector<std::string> ids = {
      "abc",         "abcd",           "pipeline-a-1111", "pipeline-a-1111:step:s", "pipeline-a-2222",
      "run\x1b[2J-x", "pipeline-b-12345678901234567890"};
  struct Case {
    std::string given;
    std::string named;  // "" : refused as ambiguous
  };
  const Case cases[] = {
      {"abc", "abc"},                          // a whole id, though it begins another
      {"abcd", "abcd"},
      {"pipeline-a-1", "pipeline-a-1111"},     // its step's stream goes with it
      {"pipeline-a-1111:step", "pipeline-a-1111:step:s"},
      {"pipeline-a-", ""},
      {"pipeline-a-1\u20261", "pipeline-a-1111"},
      {"pipeline-b-123\u2026890", "pipeline-b-12345678901234567890"},
      {"pipeline-b-1234567890\u20261234567890", "pipeline-b-1234567890\u20261234567890"},  // head and tail overlap
      {"run\\x1b[2J", "run\x1b[2J-x"},        // as the displays print it
      {"nothing", "nothing"},                  // names none: left for the command to report
      {"", ""},
  };
  for (const Case& c : cases) {
    auto named = match_stream_ref(c.given, ids);
    if (c.named.empty() && !c.given.empty()) {
      ASSERT_FALSE(named) << c.given;
      EXPECT_EQ(named.error(), "stream 'pipeline-a-' is ambiguous; it matches: pipeline-a-1111, pipeline-a-2222");
    } else {
      ASSERT_TRUE(named) << c.given << ": " << named.error();
      EXPECT_EQ(*named, c.named.empty() ? c.given : c.named) << c.given;
    }
  }

  std::vector<std::string> many;
  for (int i = 0; i < 12; ++i) many.push_back(fmt::format("s{:02}", i));
  auto named = match_stream_ref("s", many);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "stream 's' is ambiguous; it matches: s00, s01, s02, s03, s04, s05, s06, s07, s08, s09 "
                           "and 2 more");
}

}  // namespace
}  // namespace velk::cli
