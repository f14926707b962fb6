// The auto-reset events the renderer's fence completions set.
#include "platform/event.h"

#include <gtest/gtest.h>

#include <thread>

namespace quab2gpu {
namespace {

TEST(AutoResetEvent, OneWaitTakesEachSignal) {
  void* event = CreateAutoResetEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_FALSE(WaitAutoResetEvent(event, 0));
  SignalAutoResetEvent(event);
  SignalAutoResetEvent(event);  // a set event stays set once, however often it is set
  EXPECT_TRUE(WaitAutoResetEvent(event, 0));
  EXPECT_FALSE(WaitAutoResetEvent(event, 0));
  CloseAutoResetEvent(event);
}

TEST(AutoResetEvent, SignalFromAnotherThreadEndsAWait) {
  void* event = CreateAutoResetEvent();
  ASSERT_NE(event, nullptr);
  std::thread signaller([event] { SignalAutoResetEvent(event); });
  EXPECT_TRUE(WaitAutoResetEvent(event, 60000));
  signaller.join();
  CloseAutoResetEvent(event);
}

}  // namespace
}  // namespace quab2gpu
