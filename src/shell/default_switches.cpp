/*
 * Decides which switches get a default, without touching the environment itself. The lookup says
 * what is already set, and the result lists the writes in order for the caller to carry out. A
 * variable that is set, even to an empty text, keeps its value.
 */
#include "shell/default_switches.h"

namespace quab2gpu {

DefaultSwitchPlan PlanDefaultSwitches(const EnvLookup& lookup, unsigned hardwareThreads) {
  auto set = [&](const char* name) { return lookup(name) != nullptr; };
  DefaultSwitchPlan plan;
  auto unlessSet = [&](const char* name, const char* environmentValue, bool live) {
    if (!set(name)) plan.writes.push_back({name, environmentValue, live});
  };

  unlessSet("MOVRA_RESOLVE_IMAGE_BASE", "1", true);
  unlessSet("MOVRA_TEXTURE_GAMMA", "1", true);
  unlessSet("MOVRA_RESOLVE_GAMMA", nullptr, true);
  unlessSet("MOVRA_NO_FETCH_BOUNDS", nullptr, true);
  unlessSet("MOVRA_ANISO_FROM_FETCH", nullptr, true);
  unlessSet("MOVRA_EARLY_FENCES", "1", true);

  // With VENDRA_PIECES set but fewer than eight threads, or with either draw-thread variable set,
  // the choice falls to the single draw thread below.
  bool pieces = set("VENDRA_PIECES") && hardwareThreads >= 8 && !set("QUAB2GPU_DRAW_THREAD") &&
                !set("MOVRA_DRAW_THREAD");
  if (pieces) {
    unlessSet("MOVRA_DRAW_WORKERS", "4", false);
    plan.logDrawPieces = true;
    // The planned write has not happened yet, so an unset variable still reads as null and the
    // default "4" is reported.
    const char* workers = lookup("MOVRA_DRAW_WORKERS");
    plan.drawPieceWorkers = workers ? workers : "4";
  } else if (!set("QUAB2GPU_NO_DRAW_THREAD")) {
    unlessSet("MOVRA_DRAW_THREAD", "1", false);
  }

  if (!set("QUAB2GPU_NO_LEAN_FETCH")) unlessSet("MOVRA_LEAN_FETCH", "1", false);
  unlessSet("MOVRA_ASYNC_SHADERS", nullptr, true);
  unlessSet("MOVRA_ASYNC_PIPELINES", nullptr, true);
  if (!set("QUAB2GPU_SETTLED_SKIP")) unlessSet("MOVRA_NO_SETTLED_SKIP", nullptr, true);
  unlessSet("MOVRA_NO_TILE_MERGE", nullptr, true);
  return plan;
}

}  // namespace quab2gpu
