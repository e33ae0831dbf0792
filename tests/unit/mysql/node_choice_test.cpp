#include "pkg/mysql/node_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mysql {
namespace {

using Found = SequentialChoice::Found;
constexpr Found D = Found::kDown, R = Found::kReadOnly, W = Found::kWritable;

// One new session after another on the same choice: what each node is at that moment, which node
// the session gets, and which nodes it tried, in order.
struct Step {
  std::vector<Found> nodes;
  std::optional<size_t> chosen;
  std::vector<size_t> tried;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST(SequentialChoice, Table) {
  const Case cases[] = {
      {"the first node takes writes", {{{W, R, R}, 0, {0}}, {{W, R, R}, 0, {0}}}},
      {"first node down", {{{D, W, R}, 1, {0, 1}}}},
      {"first node read-only", {{{R, R, W}, 2, {0, 1, 2}}}},
      {"all read-only: none, each tried once", {{{R, R, R}, std::nullopt, {0, 1, 2}}}},
      {"all down", {{{D, D}, std::nullopt, {0, 1}}}},
      // During a failover: the primary killed, a replica promoted a moment later.
      {"a failover",
       {{{W, R, R}, 0, {0}}, {{D, R, R}, std::nullopt, {0, 1, 2}}, {{D, R, W}, 2, {0, 1, 2}}, {{D, R, W}, 2, {2}}}},
      // The node in use is kept: the old primary back and writable is not gone back to while the
      // new one serves, only when it fails in turn, in the listed order from the one that failed.
      {"a node that comes back",
       {{{D, W, R}, 1, {0, 1}}, {{W, W, R}, 1, {1}}, {{W, D, W}, 2, {1, 2}}, {{W, D, D}, 0, {2, 0}}}},
      {"a node that comes back read-only is passed over", {{{D, W}, 1, {0, 1}}, {{R, D}, std::nullopt, {1, 0}}}},
      {"a single node", {{{W}, 0, {0}}, {{R}, std::nullopt, {0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequentialChoice choice(c.steps.front().nodes.size());
    for (size_t s = 0; s < c.steps.size(); s++) {
      SCOPED_TRACE(s);
      const Step& step = c.steps[s];
      std::vector<size_t> tried;
      const std::optional<size_t> got = choice.Choose([&](size_t i) {
        tried.push_back(i);
        return step.nodes.at(i);
      });
      EXPECT_EQ(got, step.chosen);
      EXPECT_EQ(tried, step.tried);
      if (got) {
        EXPECT_EQ(choice.Current(), *got);
      }
    }
  }
}

}  // namespace
}  // namespace mysql
