/*
 * Condenses a list of frame intervals into the fields of a JSON object, without the enclosing
 * braces. One pass gathers the sum and the slow-frame counts, a sorted copy supplies the
 * percentiles and the maximum, and the optional list is written from the unsorted input.
 */
#include "debug_protocol/frame_stats.h"

#include <algorithm>
#include <cstdio>

namespace quab2gpu {
namespace {

float Percentile(const std::vector<float>& sorted, double q) {
  const size_t n = sorted.size();
  // With four values and q = 0.5 the index is 2, the third smallest. The input must not be empty,
  // because n - 1 would wrap; FrameTimesBody returns before that case.
  size_t index = static_cast<size_t>(q * static_cast<double>(n));
  if (index > n - 1) index = n - 1;
  return sorted[index];
}

}  // namespace

std::string FrameTimesBody(const std::vector<float>& intervalsMs, bool list) {
  const size_t n = intervalsMs.size();
  if (n == 0) return {};
  double sum = 0.0;
  size_t over20 = 0;
  size_t over33 = 0;
  for (float value : intervalsMs) {
    sum += value;
    if (value > 20.0f) ++over20;
    if (value > 33.4f) ++over33;
  }
  std::vector<float> sorted = intervalsMs;
  std::sort(sorted.begin(), sorted.end());
  char text[320];
  std::snprintf(text, sizeof text,
                "\"frames\":%zu,\"avg\":%.3f,\"p50\":%.3f,\"p99\":%.3f,\"p999\":%.3f,"
                "\"max\":%.3f,\"over20\":%zu,\"over33\":%zu",
                n, sum / static_cast<double>(n), Percentile(sorted, 0.5), Percentile(sorted, 0.99),
                Percentile(sorted, 0.999), sorted.back(), over20, over33);
  std::string body = text;
  if (list) {
    body += ",\"list\":[";
    for (size_t i = 0; i < n; ++i) {
      if (i != 0) body += ',';
      std::snprintf(text, sizeof text, "%.1f", intervalsMs[i]);
      body += text;
    }
    body += ']';
  }
  return body;
}

}  // namespace quab2gpu
