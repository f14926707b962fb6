/*
 * Checks how thread processor times turn into a line of busy threads, how that line is worded,
 * when reports are due, and what text an exception gives at termination. A report compares two
 * calls of Take on the same object, so the tests make a first call for the samples and look at a
 * later one for the shares. The loop test replaces clock, wait and report with lambdas over local
 * variables, so no real time passes.
 */
#include "diagnostics/busy_threads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/terminate_handler.h"

namespace quab2gpu {
namespace {

constexpr uint64_t kSecond = 10'000'000;  // 100-ns units

// One pair of samples for a fresh report: the first call must list nobody, the second must give
// the expected text. The window is in seconds, the thread times in 100-ns units.
struct ReportCase {
  const char* name;
  double window;
  std::vector<ProcessThreadTime> first;
  std::vector<ProcessThreadTime> second;
  std::string expected;
};

// A share is the growth in processor time divided by the window: 11 s less 1 s over 5 s is 200%.
// At the threshold, 500,000 units of 10,000,000 are 5% and listed, while 499,000 are 4.99% and
// left out.
TEST(BusyThreadReport, SharesOverTheWindow) {
  const std::vector<ReportCase> cases = {
      {"first report lists nobody", 1.0, {}, {{7, 50 * kSecond, "busy"}}, "none above 5%"},
      {"a thread new since the last report shows 0 %",
       5.0,
       {{1, 0, "old"}},
       {{1, 0, "old"}, {2, 9 * kSecond, "new"}},
       "none above 5%"},
      {"two processors for the window is 200 %",
       5.0,
       {{3, kSecond, "wide"}},
       {{3, 11 * kSecond, "wide"}},
       "wide 3 200%"},
      {"no description reads thread", 1.0, {{9, 0, ""}}, {{9, kSecond / 2, ""}}, "thread 9 50%"},
      {"exactly 5 % is listed, 4.99 % is not",
       1.0,
       {{1, 0, "five"}, {2, 0, "under"}},
       {{1, kSecond / 20, "five"}, {2, kSecond * 499 / 10000, "under"}},
       "five 1 5%"},
      {"busiest first",
       1.0,
       {{1, 0, "a"}, {2, 0, "b"}},
       {{1, kSecond / 10, "a"}, {2, kSecond / 2, "b"}},
       "b 2 50%, a 1 10%"},
      {"a window of 0 lists nobody", 0.0, {{1, 0, "a"}}, {{1, kSecond, "a"}}, "none above 5%"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    BusyThreadReport report;
    EXPECT_EQ(report.Take(c.first, c.window), "none above 5%");
    EXPECT_EQ(report.Take(c.second, c.window), c.expected);
  }
}

TEST(BusyThreadReport, NineBusyThreadsListTheEightBusiest) {
  BusyThreadReport report;
  std::vector<ProcessThreadTime> before, after;
  for (uint32_t id = 1; id <= 9; ++id) {
    before.push_back({id, 0, "w" + std::to_string(id)});
    // Thread 1 gains 11% and thread 9 gains 19%, so all nine pass the 5% threshold and thread 1 is
    // dropped only by the limit of eight.
    after.push_back({id, kSecond * (10 + id) / 100, "w" + std::to_string(id)});
  }
  report.Take(before, 1.0);
  EXPECT_EQ(report.Take(after, 1.0),
            "w9 9 19%, w8 8 18%, w7 7 17%, w6 6 16%, w5 5 15%, w4 4 14%, w3 3 13%, w2 2 12%");
}

TEST(BusyThreadReport, EndedThreadsDropOutAndComeBackAsNew) {
  BusyThreadReport report;
  report.Take({{1, 0, "a"}}, 1.0);
  // The empty list removes the sample of thread 1; measured against it, 5 s in a 1 s window would
  // read 500%.
  report.Take({}, 1.0);
  // Its old sample is gone: the thread counts from now.
  EXPECT_EQ(report.Take({{1, 5 * kSecond, "a"}}, 1.0), "none above 5%");
}

TEST(BusyThreadReport, LineCarriesTheWindow) {
  EXPECT_EQ(BusyThreadsLine(5.0, "none above 5%"), "perf: busy threads (5 s): none above 5%");
  EXPECT_EQ(BusyThreadsLine(1.0, "a 1 7%"), "perf: busy threads (1 s): a 1 7%");
}

// The schedule on a clock of the test's own: each wait ends at its deadline, and each report
// takes 250 ms, so the next deadline is 5 s after the end of the report, not of the wait.
TEST(PerfLoop, ReportsAtOnceThenFiveSecondsAfterEachReport) {
  int64_t now = 1'000;
  std::vector<double> windows;
  std::vector<int64_t> deadlines;
  RunPerfLoop({
      .nowNs = [&] { return now; },
      .waitUntil =
          [&](int64_t deadline) {
            deadlines.push_back(deadline);
            now = deadline;
            // The fourth wait returns false and ends the loop, which leaves four reports for four
            // waits.
            return deadlines.size() < 4;
          },
      .report =
          [&](double window) {
            windows.push_back(window);
            now += 250'000'000;
          },
  });
  EXPECT_EQ(windows, (std::vector<double>{1.0, 5.0, 5.0, 5.0}));
  const int64_t turn = 5'250'000'000;
  EXPECT_EQ(deadlines, (std::vector<int64_t>{1'000 + 5'250'000'000, 1'000 + 5'250'000'000 + turn,
                                             1'000 + 5'250'000'000 + 2 * turn,
                                             1'000 + 5'250'000'000 + 3 * turn}));
}

struct NotAStandardException {};

TEST(TerminateHandler, ExceptionTexts) {
  EXPECT_EQ(TerminateExceptionText(nullptr), "?");
  EXPECT_EQ(TerminateExceptionText(std::make_exception_ptr(std::runtime_error("lost a frame"))),
            "lost a frame");
  EXPECT_EQ(TerminateExceptionText(std::make_exception_ptr(NotAStandardException{})), "?");
  EXPECT_EQ(TerminateExceptionText(std::make_exception_ptr(42)), "?");
}

}  // namespace
}  // namespace quab2gpu
