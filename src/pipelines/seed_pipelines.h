// The seed list's pipelines (SeedPipelines, warmup.h): the "P" lines of Host::seedPipelineList
// built at the end of the precompile, blocking behind "BUILDING PIPELINES" screens (always under
// Wine, or with MOVRA_SEED_BLOCKING) or handed to the frame end's seed waiting list. Keys whose
// shaders the game has not made yet wait on that list too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pipelines/pipeline_key.h"

namespace quab2gpu {

// Any thread. Calls `visit(line, length)` for each line of `text`, split at '\n'; a last line
// without one counts, a '\r' before it stays in the line. A null text has no lines.
template <typename Visit>
void ForEachSeedLine(const char* text, Visit&& visit) {
  if (text == nullptr) return;
  while (*text != '\0') {
    const char* end = std::strchr(text, '\n');
    const size_t length = end != nullptr ? static_cast<size_t>(end - text) : std::strlen(text);
    visit(text, length);
    if (end == nullptr) return;
    text = end + 1;
  }
}

// Any thread. The key of a seed "P" line (`length` characters): "P vertex pixel" and at least
// four of the six words, in hexadecimal; words not given are 0 and the polygon offset is
// rounded as the manifest's keys are unless `exactDepthBias`. False for any other line.
bool ReadSeedKey(const char* line, size_t length, bool exactDepthBias, PipelineKey& key);

// What one seed build did, for its log lines and the tests.
struct SeedCounts {
  size_t listed = 0;          // distinct keys of the list
  size_t alreadyBuilt = 0;    // in the manifest or the pipeline map already
  size_t toBuild = 0;         // both shaders known
  size_t needRunTime = 0;     // keys parked on the waiting list for a shader not made yet
  size_t runTimeShaders = 0;  // distinct shaders those keys wait for
  size_t built = 0;           // blocking: builds started
  size_t skipped = 0;         // blocking: keys left out for a shader that didn't compile
  size_t mostInFlight = 0;    // blocking: the most builds seen under way at once
  bool endedByLimit = false;  // blocking: the no-progress limit ended the build
};

// Frame-ending thread. The seed build over `text` (seed list form), blocking or in the
// background; SeedPipelines calls it with the host's list.
SeedCounts SeedPipelinesFrom(const char* text, bool blocking);

}  // namespace quab2gpu
