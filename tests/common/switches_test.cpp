#include "common/switches.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/child_process.h"

namespace {

using movratest::ChildResult;
using movratest::EnvChanges;
using movratest::Lines;
using movratest::RunChild;

// A log line's message after its "[   12.3456] " stamp.
std::string Message(const std::string& line) { return line.size() > 12 ? line.substr(12) : line; }

std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> messages;
  for (const std::string& line : Lines(text)) messages.push_back(Message(line));
  return messages;
}

// Both environments' view of a variable: the C runtime's and the process's.
#ifdef _WIN32
std::string EnvironmentView(const char* name) {
  const char* crt = std::getenv(name);
  char value[64];
  SetLastError(0);
  DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  std::string process = length > 0 && length < sizeof value ? value
                        : GetLastError() == ERROR_ENVVAR_NOT_FOUND ? "(unset)"
                                                                   : "(empty)";
  return std::string(crt ? crt : "(unset)") + " " + process;
}
#else
// Natively the two are one environment.
std::string EnvironmentView(const char* name) {
  const char* value = std::getenv(name);
  const std::string view = value ? value : "(unset)";
  return view + " " + view;
}
#endif

// Keeps the child's environment free of the test's own log settings.
EnvChanges WithQuietLog(EnvChanges env) {
  env.push_back({"MOVRA_LOG_ASYNC", std::nullopt});
  env.push_back({"MOVRA_LOG_DIR", std::nullopt});
  return env;
}

// ---- children ----

MOVRA_CHILD(SwitchFromEnvironment) {
  static quab2gpu::Switch tileMerge("MOVRA_NO_TILE_MERGE");
  printf("%s\n", tileMerge.on ? "on" : "off");
  return 0;
}

// SetSwitch MOVRA_TEST_LATE with each argument ("on"/"off") before any switch of that name
// exists, then turns the environment the other way by other means, then builds the switch.
MOVRA_CHILD(PendingSwitch) {
  const char* name = "MOVRA_TEST_LATE";
  bool last = false;
  for (int i = 0; i < argc; ++i) {
    last = std::string(argv[i]) == "on";
    printf("returned %d\n", quab2gpu::SetSwitch(name, last) ? 1 : 0);
  }
  quab2gpu::SetEnvironmentValue(name, last ? nullptr : "1");
  static quab2gpu::Switch late(name);
  printf("built %s\n", late.on ? "on" : "off");
  // Only this test's switches: the plug-in's own modules register theirs when they load.
  for (const auto& [listed, on] : quab2gpu::ListSwitches())
    if (listed.rfind("MOVRA_TEST_", 0) == 0) printf("listed %s %s\n", listed.c_str(), on ? "on" : "off");
  return 0;
}

// argv[0] "build" or "none": whether a switch of MOVRA_TEST_ENV exists; then SetSwitch with
// each further argument, printing what it returned and both environments' view.
MOVRA_CHILD(SetAndRead) {
  const char* name = "MOVRA_TEST_ENV";
  if (std::string(argv[0]) == "build") {
    static quab2gpu::Switch s(name);
    printf("built %s\n", s.on ? "on" : "off");
  }
  for (int i = 1; i < argc; ++i) {
    bool matched = quab2gpu::SetSwitch(name, std::string(argv[i]) == "on");
    printf("%d %s\n", matched ? 1 : 0, EnvironmentView(name).c_str());
  }
  return 0;
}

// ---- first value ----

TEST(Switch, StartsOnForAnyNonEmptyValue) {
  struct Case {
    std::optional<std::string> value;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "off"}, {"", "off"}, {"0", "on"}, {"1", "on"}, {"no", "on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "MOVRA_NO_TILE_MERGE=\"" + *c.value + "\"" : "unset");
    ChildResult child =
        RunChild("SwitchFromEnvironment", {}, WithQuietLog({{"MOVRA_NO_TILE_MERGE", c.value}}));
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, std::string(c.expected) + "\n");
  }
}

TEST(Switch, ValueSetBeforeItsFirstUseWinsOverTheEnvironment) {
  struct Case {
    std::vector<std::string> sets;
    const char* built;
  };
  const Case cases[] = {
      {{"on"}, "on"},
      {{"off"}, "off"},
      {{"on", "off"}, "off"},
      {{"off", "on"}, "on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sets));
    ChildResult child =
        RunChild("PendingSwitch", c.sets, WithQuietLog({{"MOVRA_TEST_LATE", std::nullopt}}));
    ASSERT_EQ(child.exitCode, 0) << child.err;

    std::vector<std::string> out, log;
    for (const std::string& set : c.sets) {
      out.push_back("returned 0");
      log.push_back("switch: MOVRA_TEST_LATE " + set + " (not reached yet: kept for when it is)");
    }
    out.push_back(std::string("built ") + c.built);
    out.push_back(std::string("listed MOVRA_TEST_LATE ") + c.built);
    EXPECT_EQ(Lines(child.out), out);
    EXPECT_EQ(Messages(child.err), log);
  }
}

// ---- SetSwitch and the environment ----

TEST(SetSwitch, WritesBothEnvironmentsAndOffRemovesTheVariable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> out;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"reached switch",
       {"build", "off", "on", "off"},
       {"built on", "1 (unset) (unset)", "1 1 1", "1 (unset) (unset)"},
       {"switch: MOVRA_TEST_ENV off", "switch: MOVRA_TEST_ENV on", "switch: MOVRA_TEST_ENV off"}},
      {"name not reached yet",
       {"none", "off", "on"},
       {"0 (unset) (unset)", "0 1 1"},
       {"switch: MOVRA_TEST_ENV off (not reached yet: kept for when it is)",
        "switch: MOVRA_TEST_ENV on (not reached yet: kept for when it is)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult child = RunChild("SetAndRead", c.args, WithQuietLog({{"MOVRA_TEST_ENV", "yes"}}));
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(Lines(child.out), c.out);
    EXPECT_EQ(Messages(child.err), c.log);
  }
}

// ---- registry (names no environment carries, so these run in the test process) ----

TEST(SetSwitch, EverySwitchOfTheNameFollowsAndNoOther) {
  static quab2gpu::Switch first("MOVRA_TEST_TWIN");
  static quab2gpu::Switch second("MOVRA_TEST_TWIN");
  static quab2gpu::Switch longer("MOVRA_TEST_TWIN_LONGER");
  static quab2gpu::Switch shorter("MOVRA_TEST_TWI");
  ASSERT_FALSE(first.on || second.on || longer.on || shorter.on);

  // A view that is not NUL-terminated where it ends: the text "MOVRA_TEST_TWIN" alone.
  const std::string_view cut = std::string_view("MOVRA_TEST_TWIN_LONGER").substr(0, 15);
  struct Step {
    const char* how;
    bool on;
    bool byView;  // SetSwitch with the view, else SetNamedSwitch
  };
  const Step steps[] = {
      {"SetSwitch on", true, true},
      {"SetNamedSwitch off", false, false},
      {"SetNamedSwitch on", true, false},
      {"SetSwitch off", false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.how);
    EXPECT_TRUE(step.byView ? quab2gpu::SetSwitch(cut, step.on)
                            : quab2gpu::SetNamedSwitch("MOVRA_TEST_TWIN", step.on));
    EXPECT_EQ(first.on, step.on);
    EXPECT_EQ(second.on, step.on);
    EXPECT_FALSE(longer.on);
    EXPECT_FALSE(shorter.on);
  }
}

TEST(ListSwitches, OneEntryPerSwitchInRegistrationOrder) {
  static quab2gpu::Switch a1("MOVRA_TEST_LIST_A");
  static quab2gpu::Switch b("MOVRA_TEST_LIST_B");
  static quab2gpu::Switch a2("MOVRA_TEST_LIST_A");
  quab2gpu::SetSwitch("MOVRA_TEST_LIST_A", true);

  std::vector<std::pair<std::string, bool>> ours;
  for (const auto& entry : quab2gpu::ListSwitches())
    if (entry.first.starts_with("MOVRA_TEST_LIST_")) ours.push_back(entry);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"MOVRA_TEST_LIST_A", true}, {"MOVRA_TEST_LIST_B", false}, {"MOVRA_TEST_LIST_A", true}};
  EXPECT_EQ(ours, expected);
}

TEST(SwitchBits, BitIFollowsTheIthNameAndTheyRegisterInOrder) {
  quab2gpu::SetSwitch("MOVRA_TEST_BITS_B", true);  // before the group is made: kept for it
  static quab2gpu::SwitchBits<3> bits{"MOVRA_TEST_BITS_A", "MOVRA_TEST_BITS_B",
                                      "MOVRA_TEST_BITS_C"};
  std::vector<std::string> ours;
  for (const auto& entry : quab2gpu::ListSwitches())
    if (entry.first.starts_with("MOVRA_TEST_BITS_")) ours.push_back(entry.first);
  EXPECT_EQ(ours, (std::vector<std::string>{"MOVRA_TEST_BITS_A", "MOVRA_TEST_BITS_B",
                                            "MOVRA_TEST_BITS_C"}));

  struct Step {
    const char* name;
    bool on;
    uint32_t bits;
  };
  const Step steps[] = {
      {"MOVRA_TEST_BITS_A", false, 2u},  // the kept value
      {"MOVRA_TEST_BITS_C", true, 6u},
      {"MOVRA_TEST_BITS_A", true, 7u},
      {"MOVRA_TEST_BITS_B", false, 5u},
      {"MOVRA_TEST_BITS_C", false, 1u},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.name) + (step.on ? " on" : " off"));
    EXPECT_TRUE(quab2gpu::SetSwitch(step.name, step.on));
    EXPECT_EQ(bits.Bits(), step.bits);
  }
}

TEST(SwitchRegistry, RegistrationsAndChangesFromManyThreadsAllCount) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  const char* names[] = {"MOVRA_TEST_RACE_A", "MOVRA_TEST_RACE_B"};
  auto listed = [] {
    int count = 0;
    for (const auto& entry : quab2gpu::ListSwitches())
      count += entry.first.starts_with("MOVRA_TEST_RACE_");
    return count;
  };
  const int listedBefore = listed();  // earlier repeats of this test left theirs
  // Switches live for the process like the function-local statics they stand for: the
  // registry keeps pointers to them, so they are never freed (and stay reachable from here
  // while the process exits).
  static auto& made = *new std::vector<std::vector<quab2gpu::Switch*>>;
  made.assign(kThreads, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        made[t].push_back(new quab2gpu::Switch(names[i % 2]));
        quab2gpu::SetSwitch(names[(i + t) % 2], (i & 2) != 0);
      }
    });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(listed() - listedBefore, kThreads * kPerThread);

  EXPECT_TRUE(quab2gpu::SetSwitch(names[0], true));
  EXPECT_TRUE(quab2gpu::SetSwitch(names[1], false));
  for (const auto& perThread : made)
    for (const quab2gpu::Switch* s : perThread) EXPECT_EQ(s->on, std::string_view(s->name) == names[0]);
}

}  // namespace
