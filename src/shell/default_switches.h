// The switches the set-up writes when the environment leaves them unset. Free of Windows headers.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quab2gpu {

struct SwitchDefault {
  const char* name;
  const char* environmentValue;  // written into the process environment, or null
  bool live;                     // turned on through SetSwitch
};

struct DefaultSwitchPlan {
  std::vector<SwitchDefault> writes;  // in the order they are applied
  bool logDrawPieces = false;         // the draw-pieces line is due, with the value below
  std::string drawPieceWorkers;
};

// `lookup` answers a variable's value, or null when unset (an empty value counts as set).
using EnvLookup = std::function<const char*(const char* name)>;

// Draws go through the draw-worker thread by default; VENDRA_PIECES on a machine with at least
// eight hardware threads selects parallel draw pieces with four workers instead.
DefaultSwitchPlan PlanDefaultSwitches(const EnvLookup& lookup, unsigned hardwareThreads);

}  // namespace quab2gpu
