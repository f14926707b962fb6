// A live switch (common/switches.h) turned on for one scope, then off again.
#pragma once

#include "common/switches.h"

namespace movratest {

class LiveSwitchOn {
 public:
  explicit LiveSwitchOn(const char* name) : name_(name) { quab2gpu::SetNamedSwitch(name_, true); }
  ~LiveSwitchOn() { quab2gpu::SetNamedSwitch(name_, false); }
  LiveSwitchOn(const LiveSwitchOn&) = delete;
  LiveSwitchOn& operator=(const LiveSwitchOn&) = delete;

 private:
  const char* name_;
};

}  // namespace movratest
