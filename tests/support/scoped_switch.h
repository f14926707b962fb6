// An environment switch set (or removed) for one scope, then restored; natively and under Wine.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace movratest {

class ScopedSwitch {
 public:
  // `value` null removes the variable.
  ScopedSwitch(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    Set(value);
  }
  ~ScopedSwitch() { Set(saved_ ? saved_->c_str() : nullptr); }
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;

 private:
  void Set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_, value != nullptr ? value : "");
#else
    if (value != nullptr)
      setenv(name_, value, 1);
    else
      unsetenv(name_);
#endif
  }
  const char* name_;
  std::optional<std::string> saved_;
};

}  // namespace movratest
