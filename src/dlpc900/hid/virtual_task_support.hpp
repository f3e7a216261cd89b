#pragma once
// The virtual DLPC900's power behaviour around Standby and Idle, as the device tasks meet it:
// - a Standby write starts the DMD preconditioning and park sequence, which takes
//   STANDBY_PARK_TIME_S on the board's clock (injected, so tests need not wait); the board ignores
//   a Normal write that arrives before the park has finished and refuses it, and stays in Standby;
// - while in Standby the board answers nothing but the power mode: status, identity, error and
//   upload commands are refused as well as the display commands;
// - Idle cannot be entered in VIDEO mode.
//
// Install it after every other command family: it wraps the handlers already registered.
//
// Locks: mutex_ is a wrapper's lock in the controller's one lock order (virtual_dlpc900.hpp); it
// is never held while an inner handler runs, and the display commands' lock may be taken under it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_dlpc900.hpp"

namespace dlpc900::hid {

class VirtualTaskSupport : public std::enable_shared_from_this<VirtualTaskSupport> {
 public:
  // How long the board parks the DMD after a Standby write.
  static constexpr double STANDBY_PARK_TIME_S = 123.0;
  // Monotonic seconds.
  using Clock = std::function<double()>;

  // An empty clock uses the steady clock.
  static std::shared_ptr<VirtualTaskSupport> install(
      VirtualDlpc900& controller, std::shared_ptr<VirtualDisplayCommands> display,
      Clock clock = {});

  // Seconds since the Standby write; absent while the board is not in Standby.
  std::optional<double> standby_elapsed_s() const;
  // In Standby with the park sequence still running.
  bool parking() const;

 private:
  VirtualTaskSupport(std::shared_ptr<VirtualDisplayCommands> display, Clock clock)
      : display_(std::move(display)), clock_(std::move(clock)) {}
  double now() const;
  void power_mode(const VirtualCommandHandler& inner, VirtualCommandContext& ctx);

  const std::shared_ptr<VirtualDisplayCommands> display_;
  const Clock clock_;

  mutable std::mutex mutex_;  // guards standby_since_
  std::optional<double> standby_since_;
};

}  // namespace dlpc900::hid
