// Which stored requests of a served pipeline have no end, over generated
// stores: requests on a few streams sharing a few correlation ids (or none),
// each stream's requests ended one after another as serve ends them, ends
// that name no request (as an older serve wrote them), and serve's mark
// moved up at random points in between: from the mark, or (every other
// seed) by a ServeMarkKeeper, which reads only what is new.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>

#include "events/store/factory.hpp"
#include "handlers/event_router.hpp"
#include "handlers/run_texts.hpp"

namespace velk::handlers {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSeeds = 3;
#else
constexpr int kSeeds = 12;
#endif
constexpr int kStepsPerSeed = 90;

events::Event request(const std::string& stream, const std::string& pipeline,
                      const std::optional<core::Uuid>& correlation, const std::string& source = "ops") {
  auto e = events::Event::create(stream, events::PipelineRequested{.pipeline = pipeline, .inputs = {}}, source);
  e.correlation_id = correlation;
  return e;
}

events::Event end(const std::string& stream, const std::string& pipeline, const core::Uuid& correlation,
                  const std::optional<core::Uuid>& request_id) {
  auto e = events::Event::create(
      stream, events::PipelineCompleted{.pipeline = pipeline, .success = true, .final_output = {}, .error = {}},
      std::string(kServeSource));
  e.correlation_id = correlation;
  e.causation_id = request_id;
  return e;
}

class OpenRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("velk-open-requests-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  events::EventStorePtr open(const std::string& name) {
    auto store = events::open_store(events::StoreBackend::sqlite(dir_ / name));
    EXPECT_TRUE(store.has_value());
    return *store;
  }
  static std::set<std::string> open_ids(events::EventStore& store) {
    auto found = find_open_requests(store, "main");
    EXPECT_TRUE(found.has_value());
    std::set<std::string> ids;
    for (const auto& o : found->open) ids.insert(o.request.event_id.to_string());
    return ids;
  }
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(OpenRequestsTest, GeneratedStoresAgreeWithWhatWasEnded) {
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(static_cast<unsigned>(seed));
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto store = open(fmt::format("s{}.db", seed));
    const std::vector<core::Uuid> ids = {core::Uuid::new_v4(), core::Uuid::new_v4()};
    // Per stream, the requests not yet ended, in store order (event id, correlation id).
    std::map<std::string, std::deque<std::pair<core::Uuid, std::optional<core::Uuid>>>> pending;
    std::set<std::string> expected;
    // Ends of an older serve name no request: in some stores they come first
    // only, in others they come at any time (also past the mark).
    bool named_ends = pick(2) == 0;
    const bool old_ends_throughout = pick(2) == 0;
    const bool kept = seed % 2 == 0;
    ServeMarkKeeper keeper("main");
    for (int step = 0; step < kStepsPerSeed; ++step) {
      const std::string stream = fmt::format("chat-{}", pick(3));
      const int what = pick(10);
      if (what < 4) {
        std::optional<core::Uuid> corr;
        if (int c = pick(3); c < 2) corr = ids[static_cast<std::size_t>(c)];
        auto e = request(stream, "main", corr);
        ASSERT_TRUE(store->append(e).has_value());
        pending[stream].emplace_back(e.id, corr);
        expected.insert(e.id.to_string());
      } else if (what < 8) {
        auto& queue = pending[stream];
        if (queue.empty()) continue;
        auto [id, corr] = queue.front();
        queue.pop_front();
        const bool named = old_ends_throughout ? pick(3) != 0 : named_ends;
        auto e = named ? end(stream, "main", corr.value_or(id), id)
                            : end(stream, "main", corr.value_or(core::Uuid::new_v4()), std::nullopt);
        ASSERT_TRUE(store->append(e).has_value());
        expected.erase(id.to_string());
      } else if (what == 8) {
        // Rows that are none of the served pipeline's: another pipeline, a run's own record.
        auto other = request(stream, "other", ids[0]);
        auto own = request(stream, "main", ids[1], std::string(kEngineSource));
        ASSERT_TRUE(store->append(other).has_value());
        ASSERT_TRUE(store->append(own).has_value());
      } else if (!kept) {
        ASSERT_TRUE(advance_serve_mark(*store, "main").has_value());
        named_ends = true;  // a serve that marks writes ends that name their request
      } else {
        ASSERT_TRUE(keeper.advance(*store).has_value());
        named_ends = true;
        // The mark it keeps is the one a read from the mark finds.
        auto stored = store->serve_mark("main");
        auto found = find_open_requests(*store, "main");
        ASSERT_TRUE(stored.has_value() && stored->has_value() && found.has_value());
        EXPECT_EQ((*stored)->through, found->mark.through) << "after step " << step;
        EXPECT_EQ((*stored)->legacy_below, found->mark.legacy_below) << "after step " << step;
      }
      ASSERT_EQ(open_ids(*store), expected) << "after step " << step;
    }
  }
}

TEST_F(OpenRequestsTest, TheMarkStopsBeforeTheFirstOpenRequestAndTheScanStartsThere) {
  auto store = open("m.db");
  auto first = request("a", "main", std::nullopt);
  auto second = request("b", "main", std::nullopt);
  ASSERT_TRUE(store->append(first).has_value());
  ASSERT_TRUE(store->append(second).has_value());
  auto closing = end("b", "main", second.id, second.id);
  ASSERT_TRUE(store->append(closing).has_value());
  ASSERT_TRUE(advance_serve_mark(*store, "main").has_value());
  auto mark = store->serve_mark("main");
  ASSERT_TRUE(mark.has_value() && mark->has_value());
  EXPECT_EQ((*mark)->through, 0u);  // the first request, at 1, has no end
  EXPECT_EQ((*mark)->legacy_below, 0u);  // every end names its request
  auto closing_first = end("a", "main", first.id, first.id);
  ASSERT_TRUE(store->append(closing_first).has_value());
  ASSERT_TRUE(advance_serve_mark(*store, "main").has_value());
  EXPECT_EQ(store->serve_mark("main")->value().through, 4u);
  EXPECT_TRUE(open_ids(*store).empty());
  auto third = request("a", "main", first.correlation_id);
  ASSERT_TRUE(store->append(third).has_value());
  EXPECT_EQ(open_ids(*store), std::set<std::string>{third.id.to_string()});
  // An end that names no request closes the earliest open request of its
  // stream stored before it with its correlation id.
  const auto shared = core::Uuid::new_v4();
  auto below = request("c", "main", shared);
  auto blocker = request("d", "main", std::nullopt);
  ASSERT_TRUE(store->append(below).has_value());
  ASSERT_TRUE(store->append(blocker).has_value());
  ASSERT_TRUE(advance_serve_mark(*store, "main").has_value());  // stops before `below`
  auto blocker_end = end("d", "main", blocker.id, blocker.id);
  auto above = request("c", "main", shared);
  auto old_end = end("c", "main", shared, std::nullopt);
  ASSERT_TRUE(store->append(blocker_end).has_value());
  ASSERT_TRUE(store->append(above).has_value());
  ASSERT_TRUE(store->append(old_end).has_value());
  EXPECT_EQ(open_ids(*store), (std::set<std::string>{third.id.to_string(), above.id.to_string()}));
  // Another pipeline's mark is its own.
  EXPECT_FALSE(store->serve_mark("other")->has_value());
}

}  // namespace
}  // namespace velk::handlers
