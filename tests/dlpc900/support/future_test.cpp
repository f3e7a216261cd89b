/*
 * Checks how a Future goes from pending to a result, a failure or cancellation, and what callers
 * see at each step. Callbacks added beforehand run on the completing thread, later ones on the
 * thread that adds them. Waiters block in result(), which returns the value or throws. Each test
 * builds its own futures and joins any thread it starts.
 */
#include "dlpc900/support/future.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dlpc900/support/thread_name.hpp"

namespace dlpc900::support {
namespace {

TEST(Future, CallbacksRunInOrderOnTheCompletingThread) {
  Future<int> future;
  std::vector<std::string> calls;
  future.add_done_callback([&](const Future<int>& f) {
    calls.push_back("first " + std::to_string(f.result()) + " " + current_thread_name());
  });
  future.add_done_callback([&](const Future<int>&) { calls.push_back("second"); });
  EXPECT_TRUE(calls.empty());

  std::thread completer([&] {
    set_current_thread_name("completer");
    ASSERT_TRUE(future.set_running_or_notify_cancel());
    future.set_result(7);
  });
  // Joining orders the completer's writes to calls before the reads below, as the vector has no
  // lock.
  completer.join();
  EXPECT_EQ(calls, (std::vector<std::string>{"first 7 completer", "second"}));
  EXPECT_TRUE(future.done());
  EXPECT_EQ(future.result(), 7);
  EXPECT_EQ(future.exception(), nullptr);
}

TEST(Future, CallbackAddedAfterCompletionRunsAtOnceOnTheAddingThread) {
  Future<void> future;
  future.set_result();
  const auto self = std::this_thread::get_id();
  std::thread::id ran_on;
  future.add_done_callback([&](const Future<void>&) { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, self);
}

TEST(Future, StoredFailureIsRethrownAndAFailingCallbackIsContained) {
  Future<std::string> future;
  bool later_ran = false;
  // This throw must neither escape set_exception nor keep the next callback from running.
  future.add_done_callback([](const Future<std::string>&) { throw std::runtime_error("boom"); });
  future.add_done_callback([&](const Future<std::string>&) { later_ran = true; });
  future.set_exception(std::make_exception_ptr(ValueError("bad value")));
  EXPECT_TRUE(later_ran);
  EXPECT_THROW(future.result(), ValueError);
  EXPECT_NE(future.exception(), nullptr);
  EXPECT_THROW(future.set_result("again"), RuntimeError);
}

TEST(Future, CancelWorksOnlyWhilePending) {
  Future<int> pending;
  int callbacks = 0;
  // Adds 1 only if the future already reads as cancelled, so a total of 1 after two cancels shows
  // a single run.
  pending.add_done_callback([&](const Future<int>& f) { callbacks += f.cancelled(); });
  EXPECT_TRUE(pending.cancel());
  EXPECT_TRUE(pending.cancel());
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(pending.done());
  // False tells a worker that the job was cancelled before it could start.
  EXPECT_FALSE(pending.set_running_or_notify_cancel());
  EXPECT_THROW(pending.result(), CancelledError);
  EXPECT_THROW(pending.exception(), CancelledError);

  Future<int> running;
  ASSERT_TRUE(running.set_running_or_notify_cancel());
  EXPECT_TRUE(running.running());
  EXPECT_FALSE(running.cancel());
  running.set_result(3);
  EXPECT_FALSE(running.cancel());
  EXPECT_FALSE(running.cancelled());
  EXPECT_EQ(running.result(), 3);
}

TEST(Future, ResultWithTimeoutOnAPendingFutureTimesOut) {
  Future<int> future;
  EXPECT_THROW(future.result(0.001), TimeoutError);
  EXPECT_FALSE(future.done());
}

TEST(Future, WaitersWakeWhenAnotherThreadCompletes) {
  Future<int> future;
  // The lambda completes its own copy, so copies must share one state; result() gives 42 whether
  // it has to wait or comes late.
  std::thread completer([future]() mutable { future.set_result(42); });
  EXPECT_EQ(future.result(), 42);
  completer.join();
}

}  // namespace
}  // namespace dlpc900::support
