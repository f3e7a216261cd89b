/*
 * Checks that a queue runs submitted callables one after another on a single worker thread, and
 * what becomes of waiting jobs when a job fails, is cancelled, or the queue is shut down or
 * destroyed. Results, exceptions and cancellations come back through futures, while log lines are
 * gathered in a sink that is added before the queue exists and removed after its shutdown. Tests
 * that need jobs to stay queued park the worker in a gate job, act on the jobs behind it and then
 * set `release`.
 */
#include "dlpc900/hardware/command_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/thread_name.hpp"
#include "hang_timeout.hpp"

namespace dlpc900::hardware {
namespace {

using support::Future;

// Both the test thread and the worker log, so every access to the stored records takes the lock.
class CollectingSink : public support::LogSink {
 public:
  void write(const support::LogRecord& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  // Hands out a copy, so a caller can loop over it with no lock held.
  std::vector<support::LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;  // guards records_
  std::vector<support::LogRecord> records_;
};

// Holds the worker inside a job until the test lets it go.
struct Gate {
  // Set by the worker on entry. Once it is ready, the job is running and no longer counts as
  // pending.
  std::promise<void> entered;
  std::promise<void> release;
  // Must stay below `release`: members are initialised in declaration order, and this one takes
  // its future.
  std::shared_future<void> released = release.get_future().share();

  // The callable keeps a pointer to this Gate, which must outlive the run. It can run once per
  // Gate, because a second set_value() on `entered` would throw.
  auto job() {
    return [this] {
      entered.set_value();
      released.wait();
    };
  }
};

TEST(SerialCommandQueue, RunsJobsInOrderOneAtATimeOnItsNamedThread) {
  SerialCommandQueue queue("session-io-queue");
  // No worker exists until the first submission.
  EXPECT_FALSE(queue.is_alive());
  std::vector<int> order;  // written by the worker only
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  std::vector<Future<std::string>> futures;
  for (int i = 0; i < 3; ++i) {
    futures.push_back(queue.submit([&, i] {
      // fetch_add returns the count before the add, so anything but 0 means another job was still
      // inside.
      if (active.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      active.fetch_sub(1);
      return support::current_thread_name();
    }));
  }
  // Waiting for the results first makes `order` complete and readable from this thread without a
  // lock.
  for (auto& f : futures) EXPECT_EQ(f.result(), "session-io-queue");
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(queue.is_alive());
  queue.shutdown();
  EXPECT_FALSE(queue.is_alive());
}

TEST(SerialCommandQueue, PassesArgumentsAndKeepsRunningAfterAFailingJob) {
  auto sink = std::make_shared<CollectingSink>();
  support::add_log_sink(sink);
  SerialCommandQueue queue;
  auto failing = queue.submit([] { throw ValueError("rejected"); });
  auto next = queue.submit([](int a, std::string b) { return b + std::to_string(a); }, 5,
                           std::string("n="));
  EXPECT_THROW(failing.result(), ValueError);
  EXPECT_EQ(next.result(), "n=5");
  // The stop line is logged by the thread that calls shutdown(), so the sink stays registered
  // until this returns.
  queue.shutdown();
  support::remove_log_sink(sink);

  struct Expected {
    support::LogLevel level;
    const char* thread;
    const char* prefix;
  };
  // The two jobs give a start and an end line each, between the queue's own start and stop lines.
  // The "0." prefixes hold as long as a job takes less than a second.
  const std::vector<Expected> expected{
      {support::LogLevel::DEBUG, "MainThread", "Serial command queue started: dmd-command-queue"},
      {support::LogLevel::DEBUG, "dmd-command-queue", "Device job started: "},
      {support::LogLevel::ERROR, "dmd-command-queue", "Device job failed after 0."},
      {support::LogLevel::DEBUG, "dmd-command-queue", "Device job started: "},
      {support::LogLevel::DEBUG, "dmd-command-queue", "Device job completed in 0."},
      {support::LogLevel::DEBUG, "MainThread", "Serial command queue stopped"},
  };
  std::vector<support::LogRecord> records;
  for (const auto& r : sink->records())
    if (r.logger == "dlpc900.hardware.command_queue") records.push_back(r);
  // Fatal on purpose, since the loop indexes both lists with the same `i`.
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i].message);
    EXPECT_EQ(records[i].level, expected[i].level);
    EXPECT_EQ(records[i].thread, expected[i].thread);
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(records[i].message.rfind(expected[i].prefix, 0), 0u);
  }
  // The failure's kind and text follow on the same line: one record, one line.
  EXPECT_NE(records[2].message.find("s: "), std::string::npos);
  EXPECT_NE(records[2].message.find(" (ValueError: rejected)"), std::string::npos);
  EXPECT_EQ(records[5].message, "Serial command queue stopped: dmd-command-queue");
}

// A poll that fails the same way every time is logged once in full; its repeats are counted and
// told in one line when the failure changes, when the job succeeds again and when the queue stops.
// Other jobs in between neither break nor join the run.
TEST(SerialCommandQueue, RepeatsOfTheSameFailureAreCountedNotLogged) {
  auto sink = std::make_shared<CollectingSink>();
  support::add_log_sink(sink);
  SerialCommandQueue queue;
  const auto fail_with = [](const char* text) { return [text] { throw ValueError(text); }; };
  std::vector<Future<void>> futures;
  // The first A is logged; the next two A's are counted across "other" and told as 2 when B
  // arrives. The second B is told as 1 at "ok". The last run logs one A and leaves 2 for the
  // shutdown to tell.
  for (const char* outcome : {"A", "A", "other", "A", "B", "B", "ok", "A", "A", "A"}) {
    if (std::string(outcome) == "other")
      futures.push_back(queue.submit_as("other", [] {}));
    else if (std::string(outcome) == "ok")
      futures.push_back(queue.submit_as("poll", [] {}));
    else
      futures.push_back(queue.submit_as("poll", fail_with(outcome)));
  }
  // exception() waits without rethrowing, and the limit keeps a stuck worker from hanging the
  // test.
  for (auto& f : futures) (void)f.exception(testing::kHangTimeoutS);
  queue.shutdown();
  support::remove_log_sink(sink);

  std::vector<std::string> lines;
  for (const auto& r : sink->records()) {
    if (r.logger != "dlpc900.hardware.command_queue" || r.thread != "dmd-command-queue") continue;
    // Timings vary: keep the level and the words around them.
    std::string message = r.message;
    // Replaces what stands between the marker and the next 's' with T: "after 0.01s: poll" becomes
    // "after Ts: poll". "in " also matches inside "within ", which does no harm because the later
    // pass turns T into T again.
    for (const char* timed : {"after ", "in ", "within "}) {
      const std::size_t at = message.find(timed);
      if (at == std::string::npos) continue;
      const std::size_t end = message.find('s', at + std::strlen(timed));
      message.replace(at + std::strlen(timed), end - at - std::strlen(timed), "T");
    }
    lines.push_back(std::string(support::level_name(r.level)) + " " + message);
  }
  // While a job is in a failing run its starts are not logged either, so B's first failure and the
  // recovery have no "started" line. The line returns after the success.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DEBUG Device job started: poll",
                       "ERROR Device job failed after Ts: poll (ValueError: A)",
                       "DEBUG Device job started: other",
                       "DEBUG Device job completed in Ts: other",
                       "INFO Device job failed the same way 2 more times within Ts: poll "
                       "(ValueError: A)",
                       "ERROR Device job failed after Ts: poll (ValueError: B)",
                       "INFO Device job failed the same way 1 more time within Ts: poll "
                       "(ValueError: B)",
                       "DEBUG Device job completed in Ts: poll",
                       "DEBUG Device job started: poll",
                       "ERROR Device job failed after Ts: poll (ValueError: A)",
                       "INFO Device job failed the same way 2 more times within Ts: poll "
                       "(ValueError: A)",
                   }));
}

TEST(SerialCommandQueue, ShutdownDrainsQueuedJobsAndThenRefusesSubmissions) {
  SerialCommandQueue queue;
  Gate gate;
  queue.submit(gate.job());
  std::vector<int> ran;
  std::vector<Future<void>> futures;
  for (int i = 0; i < 3; ++i) futures.push_back(queue.submit([&ran, i] { ran.push_back(i); }));
  gate.entered.get_future().wait();
  // shutdown() blocks until the worker is done, so the gate has to be opened from another thread
  // or this one would wait forever.
  std::thread releaser([&] { gate.release.set_value(); });
  queue.shutdown();
  releaser.join();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  for (auto& f : futures) EXPECT_TRUE(f.done());
  EXPECT_FALSE(queue.is_alive());
  try {
    queue.submit([] {});
    FAIL() << "submit after shutdown";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "SerialCommandQueue is closed");
  }
  queue.shutdown();  // a second call finds the worker gone and returns
}

TEST(SerialCommandQueue, CancelPendingLetsTheRunningJobFinishAndCancelsTheRest) {
  SerialCommandQueue queue;
  Gate gate;
  auto running = queue.submit([&] {
    gate.job()();
    return 1;
  });
  std::atomic<int> called{0};
  auto waiting1 = queue.submit([&] { ++called; });
  auto waiting2 = queue.submit([&] { ++called; });
  std::vector<std::thread::id> callback_threads;
  // The callbacks fill an unguarded vector, which works because cancelling runs them on the thread
  // that calls shutdown().
  for (auto* f : {&waiting1, &waiting2})
    f->add_done_callback(
        [&](const Future<void>&) { callback_threads.push_back(std::this_thread::get_id()); });
  // Without this wait the gate job could still be pending and would be cancelled with the others.
  gate.entered.get_future().wait();

  // Returns while the worker is still held at the gate, so the checks below see the cancellations
  // before the running job ends.
  queue.shutdown({.wait = false, .cancel_pending = true});
  EXPECT_TRUE(waiting1.cancelled());
  EXPECT_TRUE(waiting2.cancelled());
  EXPECT_EQ(callback_threads, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
  EXPECT_FALSE(running.done());

  gate.release.set_value();
  queue.shutdown();  // no second sentinel; waits for the worker that took the first
  EXPECT_EQ(running.result(), 1);
  EXPECT_EQ(called.load(), 0);
  EXPECT_FALSE(queue.is_alive());
}

TEST(SerialCommandQueue, AJobCancelledByItsSubmitterIsSkipped) {
  SerialCommandQueue queue;
  Gate gate;
  queue.submit(gate.job());
  bool called = false;
  auto skipped = queue.submit([&] { called = true; });
  auto after = queue.submit([] { return 2; });
  // No wait for `entered` is needed: started or not, the gate job stands in front of this one.
  EXPECT_TRUE(skipped.cancel());
  gate.release.set_value();
  // A result from the job behind it proves that the worker has already gone past the cancelled
  // one.
  EXPECT_EQ(after.result(), 2);
  EXPECT_FALSE(called);
  EXPECT_THROW(skipped.result(), support::CancelledError);
}

TEST(SerialCommandQueue, ShutdownBeforeAnySubmissionStartsNoThread) {
  SerialCommandQueue queue;
  queue.shutdown();
  EXPECT_FALSE(queue.is_alive());
  EXPECT_THROW(queue.submit([] {}), RuntimeError);
}

TEST(SerialCommandQueue, QueuedJobsStillRunWhenTheQueueObjectIsDestroyed) {
  // Declared outside the block, as the jobs go on using it after the queue object is gone.
  Gate gate;
  Future<int> last;
  {
    SerialCommandQueue queue;
    queue.submit(gate.job());
    last = queue.submit([] { return 9; });
    gate.entered.get_future().wait();
  }
  // Reaching this line with the gate still shut shows that the destructor does not wait for the
  // worker.
  gate.release.set_value();
  EXPECT_EQ(last.result(), 9);
}

}  // namespace
}  // namespace dlpc900::hardware
