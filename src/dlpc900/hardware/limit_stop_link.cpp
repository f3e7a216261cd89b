/*
 * Hands a stop request from the calling thread to the device worker. The queued closure shares
 * ownership of the link, looks the client up when it runs, and gives up at the first check that no
 * longer calls for a stop.
 */
#include "dlpc900/hardware/limit_stop_link.hpp"

#include <exception>
#include <utility>

#include "dlpc900/board_record.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/hardware/device_tasks.hpp"
#include "dlpc900/support/logging.hpp"

namespace dlpc900::hardware {

namespace {

const support::Logger& logger() { return support::get_logger("dlpc900.hardware"); }

}  // namespace

void LimitStopLink::set_queue(SerialCommandQueue* queue) {
  std::lock_guard lock(mutex_);
  queue_ = queue;
}

void LimitStopLink::set_client(std::shared_ptr<DLPC900> client) {
  std::lock_guard lock(mutex_);
  client_ = std::move(client);
}

std::shared_ptr<DLPC900> LimitStopLink::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

// The mutex stays held through submit_as, so set_queue(nullptr) cannot return while a submission
// is still using the old pointer. The link must be owned by a shared_ptr, or shared_from_this
// throws.
bool LimitStopLink::submit_stop(std::function<bool()> still_due) {
  std::lock_guard lock(mutex_);
  if (!queue_) return false;
  try {
    queue_->submit_as("limit_stop", [link = shared_from_this(), still_due = std::move(still_due)] {
      if (still_due && !still_due()) return;
      const std::shared_ptr<DLPC900> client = link->client();
      if (!client) return;
      if (const std::shared_ptr<BoardRecord>& record = client->board_record())
        if (!record->state().may_be_projecting()) return;
      try {
        const bool sent = stop_pattern_checked(*client).has_value();
        logger().warning(sent ? "Safety limit: Pattern Stop sent and confirmed from the worker"
                              : "Safety limit: the board is in VIDEO mode; no Pattern Stop needed");
      } catch (const std::exception& e) {
        logger().error("Safety limit: the Pattern Stop sent from the worker failed: %s", e.what());
      }
    });
  } catch (const Error&) {
    // The queue is closing: the window's shutdown sends its own Stop.
    return false;
  }
  // True means queued, not stopped: the job may still send nothing.
  return true;
}

}  // namespace dlpc900::hardware
