#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_budget.hpp"

using velk::core::ByteBudget;

TEST(ByteBudget, ChargesAreRefusedPastEitherLimitAndGivenBackWhenDropped) {
  ByteBudget budget({.total = 100, .per_address = 60});
  ByteBudget::Charge a1 = budget.open("a");
  ByteBudget::Charge a2 = budget.open("a");
  ByteBudget::Charge b = budget.open("b");
  EXPECT_TRUE(a1.resize(40));
  EXPECT_FALSE(a2.resize(21));  // a's share: 61 of 60
  EXPECT_EQ(a2.bytes(), 0u);
  EXPECT_TRUE(a2.resize(20));
  EXPECT_EQ(budget.room_for("a"), 0u);
  EXPECT_TRUE(b.resize(40));
  EXPECT_EQ(budget.room_for("c"), 0u);  // the total is spent
  EXPECT_FALSE(budget.open("c").resize(1));
  EXPECT_TRUE(a1.resize(10));  // shrinking always succeeds
  EXPECT_EQ(budget.used(), 70u);
  EXPECT_EQ(budget.used_by("a"), 30u);
  {
    ByteBudget::Charge moved = std::move(b);
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_FALSE(b.resize(1));  // a moved-from charge belongs to no budget
    EXPECT_EQ(budget.used_by("b"), 40u);
  }
  EXPECT_EQ(budget.used_by("b"), 0u);
  a2 = budget.open("a");  // assigning over a charge gives its bytes back
  EXPECT_EQ(budget.used(), 10u);
  a1.release();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_FALSE(ByteBudget::Charge().resize(1));
}

TEST(ByteBudget, TheReserveGoesOnlyToTheFirstChargeOfAnAddressThatHoldsNone) {
  ByteBudget budget({.total = 100, .per_address = 40, .reserve = 30});
  // Busy addresses hold what lies outside the reserve.
  ByteBudget::Charge a1 = budget.open("a");
  ByteBudget::Charge a2 = budget.open("a");
  ByteBudget::Charge b1 = budget.open("b");
  ByteBudget::Charge b2 = budget.open("b");
  EXPECT_TRUE(a1.resize(20));
  EXPECT_TRUE(b1.resize(30));
  EXPECT_TRUE(a2.resize(20));
  EXPECT_FALSE(b2.resize(1));  // 71 of the 70 outside the reserve
  EXPECT_EQ(budget.room_for("a"), 0u);
  EXPECT_EQ(budget.room_for("b"), 0u);
  // A first charge that held nothing so far may grow into the reserve
  // (b1 did not need to), up to its address's share.
  EXPECT_TRUE(b1.resize(40));
  EXPECT_TRUE(b1.resize(30));
  // A newcomer finds the reserve, its second charge does not.
  EXPECT_EQ(budget.room_for("c"), 30u);
  ByteBudget::Charge c1 = budget.open("c");
  EXPECT_EQ(budget.room_for("c"), 0u);  // its next charge would not be its first
  ByteBudget::Charge c2 = budget.open("c");
  EXPECT_FALSE(c2.resize(1));
  EXPECT_TRUE(c1.resize(25));
  EXPECT_EQ(budget.room_for("d"), 5u);
  // An address whose charges are all dropped counts as new again, even one
  // that held nothing: its open charges made it known.
  c2 = ByteBudget::Charge();
  c1 = ByteBudget::Charge();
  EXPECT_EQ(budget.room_for("c"), 30u);
  {
    ByteBudget::Charge moved = std::move(a2);  // a move keeps the charge open
    EXPECT_EQ(budget.room_for("a"), 0u);
  }
  EXPECT_EQ(budget.used(), 50u);
  // A reserve as large as the total leaves nothing outside it.
  ByteBudget all({.total = 10, .per_address = 10, .reserve = 50});
  ByteBudget::Charge x1 = all.open("x");
  ByteBudget::Charge x2 = all.open("x");
  EXPECT_FALSE(x2.resize(1));
  EXPECT_TRUE(x1.resize(10));
}

// Threads grow, shrink, replace and drop charges of a few addresses at
// random; the limits hold throughout and every byte comes back.
// VELK_BUDGET_ROUNDS sets the steps per thread.
TEST(ByteBudget, LimitsHoldUnderConcurrentChargesOfRandomSizes) {
  const char* env = std::getenv("VELK_BUDGET_ROUNDS");
  const int rounds = env ? std::atoi(env) : 20000;
  constexpr std::size_t kTotal = 1000, kShare = 400;
  ByteBudget budget({.total = kTotal, .per_address = kShare, .reserve = 200});
  const std::vector<std::string> addresses = {"a", "b", "c"};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      std::vector<ByteBudget::Charge> charges;
      for (const auto& a : addresses) charges.push_back(budget.open(a));
      for (int i = 0; i < rounds; ++i) {
        ByteBudget::Charge& c = charges[rng() % charges.size()];
        switch (rng() % 4) {
          case 0: c.release(); break;
          case 1: c = budget.open(addresses[rng() % addresses.size()]); break;
          default: {
            const std::size_t want = rng() % 300;
            const std::size_t before = c.bytes();
            if (!c.resize(want)) {
              EXPECT_GT(want, before);
              EXPECT_EQ(c.bytes(), before);
            }
          }
        }
        EXPECT_LE(budget.used(), kTotal);
        for (const auto& a : addresses) EXPECT_LE(budget.used_by(a), kShare);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(budget.used(), 0u);
  for (const auto& a : addresses) EXPECT_EQ(budget.used_by(a), 0u);
}
