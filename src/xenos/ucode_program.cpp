#include "xenos/ucode_program.h"

#include <cstdlib>

namespace quab2gpu {
namespace {

// Whether control flow reachable from index 0 lies past the instructions read so far. The
// instruction list only grows and an instruction's successors depend on itself alone, so one
// walk is resumed after each new triple instead of restarted: the index that stopped it stays
// on the stack.
class ReachWalk {
 public:
  explicit ReachWalk(CfScratch& scratch) : pending_(scratch.pending), visited_(scratch.visited) {
    pending_.assign(1, 0);
    visited_.clear();
  }

  bool NeedsMore(const std::vector<CfInstruction>& cf) {
    visited_.resize(cf.size(), false);
    while (!pending_.empty()) {
      uint32_t b = pending_.back();
      if (b >= cf.size()) return true;
      pending_.pop_back();
      if (visited_[b]) continue;
      visited_[b] = true;
      CfInstruction instruction = cf[b];
      uint32_t kind = instruction.kind();
      if (kind == kCfLoopStart || kind == kCfLoopEnd || kind == kCfCondCall || kind == kCfCondJump)
        pending_.push_back(instruction.target());
      bool endsPath = CfIsExecEnd(instruction) || kind == kCfReturn ||
                      (kind == kCfCondJump && instruction.unconditional());
      if (!endsPath) pending_.push_back(b + 1);
    }
    return false;
  }

 private:
  std::vector<uint32_t>& pending_;
  std::vector<bool>& visited_;
};

// The reduced rule: only calls must find their targets read.
class CallTargets {
 public:
  explicit CallTargets(CfScratch&) {}

  bool NeedsMore(const std::vector<CfInstruction>& cf) {
    for (; scanned_ < cf.size(); ++scanned_) {
      if (cf[scanned_].kind() != kCfCondCall) continue;
      uint32_t target = cf[scanned_].target();
      if (!any_ || target > highest_) highest_ = target;
      any_ = true;
    }
    return any_ && highest_ >= cf.size();
  }

 private:
  size_t scanned_ = 0;
  uint32_t highest_ = 0;
  bool any_ = false;
};

// Appends the two instructions of triple i (of the guest-order words) and lowers the limit to
// the first address an exec clause reads from: the instructions begin where the control flow
// ends. Returns whether either instruction ends execution.
bool ReadTriple(std::vector<CfInstruction>& cf, const uint32_t* words, size_t i, size_t& limit) {
  uint32_t d0 = __builtin_bswap32(words[3 * i]);
  uint32_t d1 = __builtin_bswap32(words[3 * i + 1]);
  uint32_t d2 = __builtin_bswap32(words[3 * i + 2]);
  CfInstruction pair[2] = {
      {d0 | static_cast<uint64_t>(d1 & 0xFFFF) << 32},
      {static_cast<uint32_t>((d1 >> 16) | (d2 << 16)) | static_cast<uint64_t>(d2 >> 16) << 32},
  };
  bool ends = false;
  for (CfInstruction instruction : pair) {
    cf.push_back(instruction);
    if (CfIsExec(instruction) && instruction.execCount() != 0 && instruction.execAddress() < limit)
      limit = instruction.execAddress();
    ends = ends || CfIsExecEnd(instruction);
  }
  return ends;
}

template <typename Rule>
void ReadReachable(std::vector<CfInstruction>& cf, CfScratch& scratch, const uint32_t* words,
                   size_t i, size_t limit, size_t count) {
  Rule rule(scratch);
  while (rule.NeedsMore(cf)) {
    ++i;
    if (i >= limit || 3 * i + 2 >= count) return;
    ReadTriple(cf, words, i, limit);
  }
}

}  // namespace

bool CfIsExec(CfInstruction instruction) {
  uint32_t kind = instruction.kind();
  return (kind >= kCfExec && kind <= kCfCondExecPredEnd) || kind == kCfCondExecPredClean ||
         kind == kCfCondExecPredCleanEnd;
}

bool CfIsExecEnd(CfInstruction instruction) {
  uint32_t kind = instruction.kind();
  return kind == kCfExecEnd || kind == kCfCondExecEnd || kind == kCfCondExecPredEnd ||
         kind == kCfCondExecPredCleanEnd;
}

CfScratch::CfScratch() : callTargetsOnly(std::getenv("MOVRA_NO_CF_PAST_END") != nullptr) {}

bool ParseUcodeControlFlow(std::vector<CfInstruction>& cf, CfScratch& scratch,
                           const uint32_t* words, uint32_t count) {
  cf.clear();
  size_t limit = count / 3;
  size_t i = 0;
  for (;; ++i) {
    if (i >= limit || 3 * i + 2 >= count) return false;
    if (ReadTriple(cf, words, i, limit)) break;
  }

  // Code after the first exec-end can still run: a call, jump or loop may lead there.
  if (scratch.callTargetsOnly)
    ReadReachable<CallTargets>(cf, scratch, words, i, limit, count);
  else
    ReadReachable<ReachWalk>(cf, scratch, words, i, limit, count);
  return true;
}

void ParseUcodeProgram(UcodeProgram& program, const uint32_t* words, uint32_t count, uint8_t type) {
  program = UcodeProgram{};
  program.type = type;
  if (count != 0) {
    program.words.resize(count);
    for (uint32_t k = 0; k < count; ++k) program.words[k] = __builtin_bswap32(words[k]);
  }
  CfScratch scratch;
  program.endFound = ParseUcodeControlFlow(program.cf, scratch, words, count);
}

}  // namespace quab2gpu
