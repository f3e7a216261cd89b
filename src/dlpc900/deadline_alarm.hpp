#pragma once
// Calls back on a thread of its own when an armed deadline comes, whatever the other threads are
// doing: what must happen at a moment (the Stop at a cumulative limit) waits on no event loop.
//
// Threads: any thread arms, cancels and asks; the callback runs on the alarm's thread with no lock
// held, so it may arm or cancel. The destructor cancels and waits for a callback in progress.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace dlpc900 {

class DeadlineAlarm {
 public:
  // `fire` gets the tag the deadline was armed with; the thread is named `thread_name`.
  DeadlineAlarm(std::function<void(std::uint64_t tag)> fire, std::string thread_name);
  ~DeadlineAlarm();
  DeadlineAlarm(const DeadlineAlarm&) = delete;
  DeadlineAlarm& operator=(const DeadlineAlarm&) = delete;

  // Fires for `tag` at `deadline_ns` on the steady clock (at once when it has passed); replaces
  // whatever was armed before.
  void arm(std::uint64_t tag, std::int64_t deadline_ns);
  // Disarms, when armed for `tag` (for any tag when absent); a deadline fired and not cancelled
  // since stays live until then.
  void cancel(std::optional<std::uint64_t> tag = std::nullopt);
  // Armed for `tag`, whether or not its deadline has come.
  bool live(std::uint64_t tag) const;

 private:
  void run();

  const std::function<void(std::uint64_t)> fire_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::optional<std::uint64_t> tag_;
  std::int64_t deadline_ns_ = 0;
  bool fired_ = false;  // the deadline of tag_ has come
  bool closing_ = false;
  std::thread thread_;  // last: it starts once the fields above exist
};

}  // namespace dlpc900
