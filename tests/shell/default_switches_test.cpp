/*
 * Checks which switches get a default value for a given environment and hardware thread count. The
 * planning function takes its environment lookup as a callback, so the tests feed it a map and
 * leave the process environment alone. Plan runs it, and Describe flattens the resulting writes
 * into one text that the tests search or compare whole, which also pins their order.
 */
#include "shell/default_switches.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quab2gpu {
namespace {

using Env = std::map<std::string, std::string>;

// Null means unset, while a variable set to the empty text returns a pointer to an empty string;
// the planner depends on that difference. The pointers aim into the map's own strings and are good
// only as long as the map lives.
DefaultSwitchPlan Plan(const Env& env, unsigned threads) {
  return PlanDefaultSwitches(
      [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      threads);
}

std::string Describe(const DefaultSwitchPlan& plan) {
  std::string text;
  for (const SwitchDefault& w : plan.writes) {
    text += w.name;
    // A switch without an environment value appears by name alone. The space added after every
    // entry lets a search for "MOVRA_DRAW_WORKERS=4 " reject a longer number such as 40.
    if (w.environmentValue) text += std::string("=") + w.environmentValue;
    if (w.live) text += "(live)";
    text += " ";
  }
  return text;
}

TEST(DefaultSwitches, EmptyEnvironmentGetsTheFullDefaultSetInOrder) {
  EXPECT_EQ(Describe(Plan({}, 16)),
            "MOVRA_RESOLVE_IMAGE_BASE=1(live) MOVRA_TEXTURE_GAMMA=1(live) "
            "MOVRA_RESOLVE_GAMMA(live) MOVRA_NO_FETCH_BOUNDS(live) MOVRA_ANISO_FROM_FETCH(live) "
            "MOVRA_EARLY_FENCES=1(live) MOVRA_DRAW_THREAD=1 MOVRA_LEAN_FETCH=1 "
            "MOVRA_ASYNC_SHADERS(live) MOVRA_ASYNC_PIPELINES(live) MOVRA_NO_SETTLED_SKIP(live) "
            "MOVRA_NO_TILE_MERGE(live) ");
  EXPECT_FALSE(Plan({}, 16).logDrawPieces);
}

TEST(DefaultSwitches, AnySetValueEvenEmptyKeepsASwitchUnwritten) {
  std::string plan = Describe(Plan({{"MOVRA_TEXTURE_GAMMA", ""}, {"MOVRA_NO_TILE_MERGE", "0"}}, 16));
  EXPECT_EQ(plan.find("MOVRA_TEXTURE_GAMMA"), std::string::npos);
  EXPECT_EQ(plan.find("MOVRA_NO_TILE_MERGE"), std::string::npos);
  EXPECT_NE(plan.find("MOVRA_RESOLVE_IMAGE_BASE"), std::string::npos);
}

TEST(DefaultSwitches, DrawRouteChoice) {
  const struct {
    // Draw pieces need enough threads: with 8 the plan writes 4 workers, with 4 it falls back to
    // the draw thread. A worker count already in the environment is not overwritten, but it is the
    // one reported, as in the row with 6.
    Env env;
    unsigned threads;
    bool workers, drawThread, logPieces;
    const char* loggedWorkers;
  } cases[] = {
      {{{"VENDRA_PIECES", "1"}}, 8, true, false, true, "4"},
      {{{"VENDRA_PIECES", ""}}, 16, true, false, true, "4"},
      {{{"VENDRA_PIECES", "1"}, {"MOVRA_DRAW_WORKERS", "6"}}, 8, false, false, true, "6"},
      {{{"VENDRA_PIECES", "1"}}, 4, false, true, false, ""},
      {{{"VENDRA_PIECES", "1"}, {"QUAB2GPU_DRAW_THREAD", ""}}, 16, false, true, false, ""},
      {{{"VENDRA_PIECES", "1"}, {"MOVRA_DRAW_THREAD", "0"}}, 16, false, false, false, ""},
      {{{"MOVRA_DRAW_THREAD", ""}}, 16, false, false, false, ""},
      {{{"QUAB2GPU_NO_DRAW_THREAD", "1"}}, 16, false, false, false, ""},
  };
  for (const auto& c : cases) {
    DefaultSwitchPlan plan = Plan(c.env, c.threads);
    std::string text = Describe(plan);
    EXPECT_EQ(text.find("MOVRA_DRAW_WORKERS=4 ") != std::string::npos, c.workers) << text;
    EXPECT_EQ(text.find("MOVRA_DRAW_THREAD=1 ") != std::string::npos, c.drawThread) << text;
    EXPECT_EQ(plan.logDrawPieces, c.logPieces) << text;
    // The worker count is compared only where the plan asks for the log line; the other rows leave
    // it unchecked.
    if (c.logPieces) {
      EXPECT_EQ(plan.drawPieceWorkers, c.loggedWorkers);
    }
  }
}

TEST(DefaultSwitches, GlueOptOutsKeepTheirCoreSwitchesUnwritten) {
  // Being set is what counts, so the empty QUAB2GPU_NO_LEAN_FETCH opts out just as a value would.
  std::string text = Describe(Plan({{"QUAB2GPU_NO_LEAN_FETCH", ""}, {"QUAB2GPU_SETTLED_SKIP", "1"}}, 16));
  EXPECT_EQ(text.find("MOVRA_LEAN_FETCH"), std::string::npos);
  EXPECT_EQ(text.find("MOVRA_NO_SETTLED_SKIP"), std::string::npos);
}

}  // namespace
}  // namespace quab2gpu
