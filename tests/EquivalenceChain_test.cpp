#include <velk/EquivalenceChain.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "EquivalenceChain_reference.h"

namespace {

using velk::EquivalenceChain;
using velk_test::ReferenceChain;

std::vector<int> entries(const EquivalenceChain& chain) {
  std::vector<int> v;
  for (int i = 0; i <= chain.size(); ++i) v.push_back(chain[i]);
  return v;
}

// Sets the live labels to 1..nLabels and the entries to `links` (entries 0..size).
void load(EquivalenceChain& chain, int nLabels, const std::vector<int>& links) {
  chain.reset(nLabels);
  for (int i = 0; i <= chain.size(); ++i) chain[i] = links[i];
}

std::string printed(const EquivalenceChain& chain) {
  testing::internal::CaptureStdout();
  velk::print(chain);
  return testing::internal::GetCapturedStdout();
}

TEST(EquivalenceChain, ConstructionAndPrint) {
  EquivalenceChain one(1);
  EXPECT_EQ(one.size(), 1);
  EXPECT_EQ(one.nLabels(), 0);
  EXPECT_EQ(entries(one), (std::vector<int>{0, 0}));
  EXPECT_EQ(printed(EquivalenceChain(3)), "0:0 1:0 2:0 3:0 ");
  // A chain made unset is the same chain once reset.
  EquivalenceChain unset(3, EquivalenceChain::Unset{});
  unset.reset();
  EXPECT_EQ(printed(unset), "0:0 1:0 2:0 3:0 ");
  EXPECT_EQ(unset.nLabels(), 0);
  for (bool set : {true, false}) {
    const auto make = [set](int n) {
      return set ? EquivalenceChain(n) : EquivalenceChain(n, EquivalenceChain::Unset{});
    };
    for (int n : {0, -5}) {
      try {
        make(n);
        ADD_FAILURE() << "no exception for " << n;
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Chain too small");
      }
    }
    // Refused before its 8 GiB are allocated: the loops over labels 1..n would count past
    // INT_MAX.
    try {
      make(INT_MAX);
      ADD_FAILURE() << "no exception for INT_MAX";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "Chain too large");
    }
  }
}

TEST(EquivalenceChain, Reset) {
  EquivalenceChain chain(6);
  chain.reset(4);
  EXPECT_EQ(entries(chain), (std::vector<int>{0, 1, 2, 3, 4, 0, 0}));
  EXPECT_EQ(chain.nLabels(), 4);
  chain.reset(6);
  EXPECT_EQ(entries(chain), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  chain.reset(-1);
  EXPECT_EQ(entries(chain), std::vector<int>(7, 0));
  EXPECT_EQ(chain.nLabels(), -1);
  chain.reset(3);
  chain.reset();
  EXPECT_EQ(entries(chain), std::vector<int>(7, 0));
  EXPECT_EQ(chain.nLabels(), 0);

  chain.reset(2);
  EXPECT_THROW(chain.reset(7), std::out_of_range);
  EXPECT_EQ(entries(chain), (std::vector<int>{0, 1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(chain.nLabels(), 2);
}

TEST(EquivalenceChain, WorkedExampleStagesAndPrint) {
  EquivalenceChain chain(6);
  chain.reset(6);
  chain[2] = 1;
  chain[5] = 3;
  chain[6] = 5;
  chain[4] = 0;
  EXPECT_EQ(entries(chain), (std::vector<int>{0, 1, 1, 3, 0, 3, 5}));
  chain.allPointToLastLabel();
  EXPECT_EQ(entries(chain), (std::vector<int>{0, 1, 1, 3, 0, 3, 3}));
  EXPECT_EQ(chain.mergeLabels(), 2);
  EXPECT_EQ(entries(chain), (std::vector<int>{0, 1, 1, 2, 0, 2, 2}));
  EXPECT_EQ(chain.nLabels(), 6);
  EXPECT_EQ(printed(chain), "0:0 1:1 2:1 3:2 4:0 5:2 6:2 ");
}

TEST(EquivalenceChain, FillRewritesEverySecondEntryOnThePath) {
  EquivalenceChain chain(6);
  load(chain, 6, {0, 1, 1, 2, 3, 4, 5});
  EXPECT_EQ(chain._fillWithLastLabel(6), 1);
  EXPECT_EQ(entries(chain), (std::vector<int>{0, 1, 1, 2, 1, 4, 1}));
  EXPECT_EQ(chain._fillWithLastLabel(1), 1);
  EXPECT_EQ(chain._fillWithLastLabel(0), 0);
  EXPECT_EQ(entries(chain), (std::vector<int>{0, 1, 1, 2, 1, 4, 1}));
}

TEST(EquivalenceChain, MergeNumbersClassesBySmallestLabel) {
  struct Case {
    int size, nLabels;
    std::vector<int> links, merged;
    int classes;
  };
  const std::vector<Case> cases = {
      {4, 4, {0, 0, 4, 3, 4}, {0, 0, 1, 2, 1}, 2},
      {5, 5, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}, 5},
      {4, 0, {0, 3, 3, 3, 1}, {0, 0, 0, 0, 0}, 0},
      {4, -2, {0, 3, 3, 3, 1}, {0, 0, 0, 0, 0}, 0},
      // Labels above nLabels are followed but end as 0.
      {5, 3, {0, 4, 1, 5, 4, 5}, {0, 1, 1, 2, 0, 0}, 2},
      // Entry 0 is an ordinary label: here it leads on to 2.
      {3, 3, {2, 0, 2, 3}, {0, 1, 1, 2}, 2},
  };
  for (const Case& c : cases) {
    EquivalenceChain chain(c.size);
    load(chain, c.nLabels, c.links);
    EXPECT_EQ(chain.mergeLabels(), c.classes);
    EXPECT_EQ(entries(chain), c.merged);
    EXPECT_EQ(chain.nLabels(), c.nLabels);
  }
}

TEST(EquivalenceChain, NewLabelAndAddEquivalence) {
  EquivalenceChain chain(6);
  for (int expected = 1; expected <= 6; ++expected) EXPECT_EQ(chain.newLabel(), expected);
  EXPECT_EQ(entries(chain), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_THROW(chain.newLabel(), std::length_error);
  EXPECT_EQ(chain.nLabels(), 6);

  chain.addEquivalence(5, 6);  // 6 -> 5
  chain.addEquivalence(6, 3);  // 5 -> 3
  chain.addEquivalence(3, 5);  // same class already: no change, no cycle
  chain.addEquivalence(4, 4);
  chain.addEquivalence(2, 4);  // 4 -> 2
  chain.addEquivalence(0, 4);  // 2 -> 0
  EXPECT_EQ(chain[6], 5);
  EXPECT_EQ(chain[3], 3);
  EXPECT_EQ(chain[2], 0);
  EXPECT_EQ(chain[0], 0);
  EXPECT_EQ(chain.mergeLabels(), 2);
  EXPECT_EQ(entries(chain), (std::vector<int>{0, 1, 0, 2, 0, 2, 2}));

  EXPECT_THROW(chain.addEquivalence(7, 1), std::out_of_range);
  EXPECT_THROW(chain.addEquivalence(1, -1), std::out_of_range);

  chain.reset(-3);
  EXPECT_EQ(chain.newLabel(), 1);
  EXPECT_EQ(chain.nLabels(), 1);
  EXPECT_EQ(chain[1], 1);
}

// Entries written through operator[] may point outside the chain or form a cycle;
// addEquivalence must never read outside the array or loop on them.
TEST(EquivalenceChain, AddEquivalenceOnBrokenEntriesThrows) {
  EquivalenceChain chain(4);
  chain.reset(4);
  chain[3] = 9;  // outside 0..4
  EXPECT_THROW(chain.addEquivalence(3, 1), std::out_of_range);
  chain[3] = 2;
  chain[2] = -7;  // outside, one step further
  EXPECT_THROW(chain.addEquivalence(1, 3), std::out_of_range);
  chain.reset(4);
  chain[2] = 3;
  chain[3] = 4;
  chain[4] = 2;  // 2 -> 3 -> 4 -> 2
  // Halving the path breaks the cycle: the call ends and leaves a chain that merges.
  chain.addEquivalence(1, 2);
  EXPECT_EQ(chain.mergeLabels(), 1);
  EXPECT_EQ(entries(chain), (std::vector<int>{0, 1, 1, 1, 1}));
}

// Random equivalences through addEquivalence always leave a chain the merge accepts,
// with the partition a plain union of the pairs gives.
TEST(EquivalenceChain, AddEquivalenceKeepsChainsAcyclic) {
  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    const int n = 1 + static_cast<int>(random() % 30);
    EquivalenceChain chain(n);
    std::vector<int> group(n + 1);
    std::iota(group.begin(), group.end(), 0);
    for (int i = 1; i <= n; ++i) chain.newLabel();
    for (int k = 0; k < n; ++k) {
      const int a = static_cast<int>(random() % (n + 1));
      const int b = static_cast<int>(random() % (n + 1));
      chain.addEquivalence(a, b);
      const int from = group[a], to = group[b];
      for (int& g : group)
        if (g == from) g = to;
    }
    ASSERT_NO_THROW(chain.mergeLabels());
    for (int i = 0; i <= n; ++i)
      for (int j = 0; j <= n; ++j)
        ASSERT_EQ(chain[i] == chain[j], group[i] == group[j]) << i << ", " << j;
  }
}

TEST(EquivalenceChain, MergeMatchesReferenceOnRandomLinks) {
  std::mt19937 random(2024);
  for (int round = 0; round < 4000; ++round) {
    const int n = 1 + static_cast<int>(random() % 40);
    const int nLabels = static_cast<int>(random() % (n + 3)) - 2;  // -2..n
    std::vector<int> links(n + 1);
    if (round % 2 == 0) {
      // A random forest over 0..n: in a random order, each label holds itself or one of
      // the labels before it, so links run up as well as down.
      std::vector<int> order(n + 1);
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), random);
      for (int k = 0; k <= n; ++k)
        links[order[k]] =
            (k == 0 || random() % 5 == 0) ? order[k] : order[random() % static_cast<unsigned>(k)];
      if (random() % 2 == 0) {  // the usual state: 0 holds itself
        for (int& l : links)
          if (l == 0) l = links[0];
        links[0] = 0;
      }
    } else {
      // As a raster scan links them: each label to itself or a smaller label. Half of
      // the sets then get one link up, to a label made to hold itself.
      for (int i = 1; i <= n; ++i) links[i] = static_cast<int>(random() % (i + 1));
      if (random() % 2 == 0) {
        const int k = 1 + static_cast<int>(random() % n);
        const int up = k + static_cast<int>(random() % (n - k + 1));
        links[up] = up;
        links[k] = up;
      }
    }
    SCOPED_TRACE(testing::Message() << "round " << round);

    EquivalenceChain chain(n);
    load(chain, nLabels, links);
    ReferenceChain reference{links, nLabels};
    chain.allPointToLastLabel();
    reference.allPointToLastLabel();
    ASSERT_EQ(entries(chain), reference.c);

    load(chain, nLabels, links);
    reference.c = links;
    ASSERT_EQ(chain.mergeLabels(), reference.mergeLabels());
    ASSERT_EQ(entries(chain), reference.c);
  }
}

TEST(EquivalenceChain, BadEntriesThrowWithoutLeavingTheArray) {
  struct Case {
    const char* what;
    int nLabels;
    std::vector<int> links;
    bool cycle;  // else an entry out of range
  };
  const std::vector<Case> cases = {
      {"entry above size", 4, {0, 1, 5, 2, 3}, false},
      {"negative entry", 4, {0, 1, 2, -1, 3}, false},
      {"far entry", 4, {0, -2147483647 - 1, 1, 2, 1}, false},
      {"out of range after a step", 4, {0, 1, 1, 9, 3}, false},
      {"two-cycle", 4, {0, 2, 1, 3, 4}, true},
      {"tail into a cycle", 4, {0, 2, 3, 4, 2}, true},
      {"odd cycle", 3, {0, 2, 3, 1}, true},
      {"cycle above nLabels", 1, {0, 3, 4, 4, 3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int size = static_cast<int>(c.links.size()) - 1;
    EquivalenceChain chain(size);
    for (int call = 0; call < 3; ++call) {
      load(chain, c.nLabels, c.links);
      try {
        if (call == 0) {
          for (int i = c.nLabels; i >= 1; --i) chain._fillWithLastLabel(i);
        } else if (call == 1) {
          chain.allPointToLastLabel();
        } else {
          chain.mergeLabels();
        }
        ADD_FAILURE() << "no exception from call " << call;
      } catch (const std::out_of_range& e) {
        EXPECT_FALSE(c.cycle) << e.what();
        EXPECT_STREQ(e.what(), "Label outside the chain");
      } catch (const std::logic_error& e) {
        EXPECT_TRUE(c.cycle) << e.what();
        EXPECT_STREQ(e.what(), "Cycle in the chain");
      }
    }
  }
  EquivalenceChain chain(3);
  EXPECT_THROW(chain._fillWithLastLabel(4), std::out_of_range);
  EXPECT_THROW(chain._fillWithLastLabel(-1), std::out_of_range);
}

TEST(EquivalenceChain, LongSingleChainMergesWithoutRecursion) {
  const int n = 10000000;
  EquivalenceChain chain(n);
  chain.reset(n);
  for (int i = 2; i <= n; ++i) chain[i] = i - 1;
  EXPECT_EQ(chain._fillWithLastLabel(n), 1);
  EXPECT_EQ(chain[n - 2], 1);
  EXPECT_EQ(chain[n - 1], n - 2);
  EXPECT_EQ(chain.mergeLabels(), 1);
  EXPECT_EQ(std::count(&chain[1], &chain[1] + n, 1), n);
}

}  // namespace
