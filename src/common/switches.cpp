#include "common/switches.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "common/log.h"
#include "platform/process.h"

namespace quab2gpu {
namespace {

struct SwitchRegistry {
  std::mutex lock;  // taken after any lock of the system but the log's
  std::vector<Switch*> switches;
  // Values set for names no switch carried yet; never removed, so every later switch of the
  // name starts with the last of them.
  std::map<std::string, bool, std::less<>> pending;
};

SwitchRegistry& Registry() {
  static SwitchRegistry registry;
  return registry;
}

}  // namespace

void RegisterSwitch(Switch* s, const char* name) {
  s->name = name;
  SwitchRegistry& registry = Registry();
  std::lock_guard lock(registry.lock);
  auto kept = registry.pending.find(std::string_view(name));
  if (kept != registry.pending.end()) {
    s->on = kept->second;
  } else {
    const char* value = std::getenv(name);
    s->on = value != nullptr && value[0] != '\0';
  }
  registry.switches.push_back(s);
}

bool SetSwitch(std::string_view name, bool on) {
  std::string variable(name);
  SwitchRegistry& registry = Registry();
  std::lock_guard lock(registry.lock);
  // Both environments: the C runtime's for getenv, the process's for its own readers and child
  // processes.
  SetEnvironmentValue(variable.c_str(), on ? "1" : nullptr);

  bool matched = false;
  for (Switch* s : registry.switches) {
    if (name == s->name) {
      s->on = on;
      matched = true;
    }
  }
  const char* suffix = "";
  if (!matched) {
    registry.pending[variable] = on;
    suffix = " (not reached yet: kept for when it is)";
  }
  LogPrintf("switch: %s %s%s", variable.c_str(), on ? "on" : "off", suffix);
  return matched;
}

bool SetNamedSwitch(const char* name, bool on) { return name && SetSwitch(name, on); }

std::vector<std::pair<std::string, bool>> ListSwitches() {
  SwitchRegistry& registry = Registry();
  std::lock_guard lock(registry.lock);
  std::vector<std::pair<std::string, bool>> list;
  list.reserve(registry.switches.size());
  for (const Switch* s : registry.switches) list.emplace_back(s->name, s->on);
  return list;
}

}  // namespace quab2gpu
