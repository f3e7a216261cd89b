/*
 * Turns an exception that escaped a future's completion callback into an error log entry, so that
 * it goes no further.
 */
#include "dlpc900/support/future.hpp"

#include "dlpc900/support/logging.hpp"

namespace dlpc900::support::detail {

// Being noexcept, this would end the program if logging threw, hence the outer try around the
// handlers.
void report_callback_failure(std::exception_ptr failure) noexcept {
  try {
    try {
      std::rethrow_exception(failure);
    } catch (const Error& e) {
      get_logger("dlpc900.support.future")
          .error("exception calling callback for future: %s: %s", e.type_name(), e.what());
    } catch (const std::exception& e) {
      get_logger("dlpc900.support.future")
          .error("exception calling callback for future: %s", e.what());
    } catch (...) {
      get_logger("dlpc900.support.future").error("exception calling callback for future");
    }
  } catch (...) {
    // Logging itself failed; there is nobody left to tell.
  }
}

}  // namespace dlpc900::support::detail
