#pragma once
// What a worker thread needs to have the board stopped without the window thread: the window's
// device queue and the newest client the window's factory made for the board. The Stop goes as a
// device job behind whatever the worker is doing, to the client that is newest when it runs: a
// client taken when the run was armed may be gone after a reconnect (the board plays on across a
// lost link), and the window's own handle follows a new client only once the window thread hears
// of it, which is the thread that may be held.
//
// Threads: the window's client factory writes the client on the thread it runs on (the device
// worker); the GUI thread sets and clears the queue; any thread submits. The window clears the
// queue before the queue goes away.

#include <functional>
#include <memory>
#include <mutex>

#include "dlpc900/hardware/command_queue.hpp"
#include "dlpc900/transport.hpp"

namespace dlpc900::hardware {

class LimitStopLink : public std::enable_shared_from_this<LimitStopLink> {
 public:
  void set_queue(SerialCommandQueue* queue);
  void set_client(std::shared_ptr<DLPC900> client);
  std::shared_ptr<DLPC900> client() const;

  // Queues a checked Pattern Stop. On the device worker it goes only while `still_due` holds and
  // the board may be showing light by its record (a client without a record may always be);
  // VIDEO mode, where nothing plays, refuses it quietly. A failure is logged, not raised. False
  // when there is no queue to take it.
  bool submit_stop(std::function<bool()> still_due);

 private:
  mutable std::mutex mutex_;  // guards the two fields below
  SerialCommandQueue* queue_ = nullptr;
  std::shared_ptr<DLPC900> client_;
};

}  // namespace dlpc900::hardware
