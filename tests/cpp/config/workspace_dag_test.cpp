/*
 * Pins down how steps are grouped into levels and how a cycle is found, on small hand-written
 * graphs and on generated ones of a thousand steps. Tables of readable steps go through one helper
 * that turns them into the edge list both functions take. compute_levels returns the levels
 * together with the steps it could not place, and find_cycle returns the ids along one cycle, or
 * nothing. The two treat repeated ids differently, and the tables fix both behaviours.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/dag.hpp"

namespace velk::config::dag {
namespace {

struct Step {
    std::string id;
    std::vector<std::string> deps;
};

// Keeps the order of the steps and any repeated ids, because several cases depend on which
// duplicate comes last.
std::vector<StepEdges> edges(const std::vector<Step>& steps) {
    std::vector<StepEdges> out;
    for (const auto& s : steps) out.push_back({s.id, s.deps});
    return out;
}

using LevelList = std::vector<std::vector<std::string>>;

// A step sits one level past its deepest known dependency, and ids within a level are sorted. In
// "uneven depths", d needs a (level 0) and c (level 2), so it lands on level 3.
TEST(Dag, Levels) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        LevelList levels;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"independent, sorted", {{"c", {}}, {"a", {}}, {"b", {}}}, {{"a", "b", "c"}}},
        {"diamond",
         {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"b", "c"}}},
         {{"a"}, {"b", "c"}, {"d"}}},
        {"diamond written backwards",
         {{"d", {"c", "b"}}, {"c", {"a"}}, {"b", {"a"}}, {"a", {}}},
         {{"a"}, {"b", "c"}, {"d"}}},
        {"unknown dependency ignored", {{"a", {}}, {"b", {"a", "x"}}}, {{"a"}, {"b"}}},
        {"dependency listed twice", {{"a", {}}, {"b", {"a", "a"}}}, {{"a"}, {"b"}}},
        {"byte-wise order", {{"a", {}}, {"_x", {}}, {"B", {}}}, {{"B", "_x", "a"}}},
        {"numbers sort as text", {{"step2", {}}, {"step10", {}}}, {{"step10", "step2"}}},
        {"repeated id placed once", {{"a", {}}, {"a", {}}, {"b", {"a"}}}, {{"a"}, {"b"}}},
        {"repeated id gathers both lists",
         {{"a", {}}, {"b", {}}, {"c", {"a"}}, {"c", {"b"}}, {"d", {"b"}}},
         {{"a", "b"}, {"c", "d"}}},
        {"uneven depths",
         {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"d", {"a", "c"}}, {"e", {}}},
         {{"a", "e"}, {"b"}, {"c"}, {"d"}}},
    };
    for (const auto& c : cases) {
        const auto e = edges(c.steps);
        const Levels got = compute_levels(e);
        // Unknown dependencies and repeated ids must not leave a step behind: only cycles do that.
        EXPECT_TRUE(got.unplaced.empty()) << c.what;
        EXPECT_EQ(got.levels, c.levels) << c.what;
    }
}

// A step that merely depends on a cycle is unplaced as well, such as c in "pair plus dependent".
TEST(Dag, LevelsReportEveryUnplacedStep) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> unplaced;  // sorted
    };
    const Case cases[] = {
        {"self", {{"a", {"a"}}}, {"a"}},
        {"pair plus dependent", {{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}}, {"a", "b", "c"}},
        {"cycle behind a placed step", {{"r", {}}, {"x", {"r", "y"}}, {"y", {"x"}}}, {"x", "y"}},
    };
    for (const auto& c : cases) {
        const auto e = edges(c.steps);
        Levels got = compute_levels(e);
        // The order of the unplaced steps is left open, so they are sorted before the comparison.
        std::sort(got.unplaced.begin(), got.unplaced.end());
        EXPECT_EQ(got.unplaced, c.unplaced) << c.what;
    }
}

TEST(Dag, DepthFirstCycle) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        // Only the loop itself, without the path that led to it: a -> b -> c -> b gives b, c.
        std::vector<std::string> cycle;
    };
    const Case cases[] = {
        {"none", {{"a", {}}, {"b", {"a"}}, {"c", {"a", "b"}}}, {}},
        {"self", {{"a", {"a"}}}, {"a"}},
        {"pair from a", {{"a", {"b"}}, {"b", {"a"}}}, {"a", "b"}},
        {"pair reached from a", {{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}}, {"b", "c"}},
        {"finished branch passed over",
         {{"a", {"b", "c"}}, {"b", {}}, {"c", {"b", "d"}}, {"d", {"c"}}},
         {"c", "d"}},
        {"later duplicate's list wins", {{"a", {"b"}}, {"b", {}}, {"b", {"a"}}}, {"a", "b"}},
        {"earlier duplicate's cycle not seen", {{"a", {"b"}}, {"b", {"a"}}, {"b", {}}}, {}},
        {"unknown dependency passed over", {{"a", {"zz"}}}, {}},
    };
    for (const auto& c : cases) {
        const auto e = edges(c.steps);
        // For a repeated id the search follows the last entry's list alone, whereas compute_levels
        // gathers the lists of all entries.
        EXPECT_EQ(find_cycle(e), c.cycle) << c.what;
    }
}

TEST(Dag, LargeChainAndFanOut) {
    constexpr int kSteps = 1000;
    // In the chain each step waits for the one before it, in the fan each waits for s0; step 0 has
    // no dependency in either.
    std::vector<Step> chain, fan;
    for (int i = 0; i < kSteps; ++i) {
        chain.push_back({"s" + std::to_string(i), i ? std::vector<std::string>{"s" + std::to_string(i - 1)}
                                                   : std::vector<std::string>{}});
        fan.push_back({"s" + std::to_string(i), i ? std::vector<std::string>{"s0"}
                                                 : std::vector<std::string>{}});
    }
    const auto ce = edges(chain);
    const Levels cl = compute_levels(ce);
    ASSERT_EQ(cl.levels.size(), kSteps);
    EXPECT_EQ(cl.levels.back(), std::vector<std::string>{"s999"});
    EXPECT_TRUE(find_cycle(ce).empty());

    const auto fe = edges(fan);
    const Levels fl = compute_levels(fe);
    ASSERT_EQ(fl.levels.size(), 2u);
    EXPECT_EQ(fl.levels[1].size(), kSteps - 1u);
    // The order is that of text, so "s10" comes before "s2".
    EXPECT_TRUE(std::is_sorted(fl.levels[1].begin(), fl.levels[1].end()));

    // Closing the chain into a ring is found by both searches.
    chain.front().deps = {"s999"};
    // The edges are built again after the change. With s0 now waiting for s999 no step is free to
    // start, so all 1000 stay unplaced.
    const auto re = edges(chain);
    EXPECT_EQ(compute_levels(re).unplaced.size(), kSteps);
    EXPECT_EQ(find_cycle(re).size(), kSteps);
}

}  // namespace
}  // namespace velk::config::dag
