/*
 * Adds power rules in front of handlers already registered: a Standby gate on the listed opcodes,
 * a check on entering Idle, and a power-mode wrapper that notes when Standby began. Whether the
 * board is in Standby comes from the display commands' state; this object keeps only the start
 * time and works out parking from it on demand, without a timer.
 */
#include "dlpc900/hid/virtual_task_support.hpp"

#include <chrono>

namespace dlpc900::hid {

namespace {

constexpr std::uint16_t POWER_MODE = 0x0200;
constexpr std::uint16_t IDLE_MODE = 0x0201;
constexpr int VIDEO = 0;

// Commands outside the display family that a board in Standby refuses as well.
constexpr std::uint16_t REFUSED_IN_STANDBY[] = {
    0x0100, 0x0101, 0x0205, 0x0206,                          // error, identity
    0x1A0A, 0x1A0B, 0x1A0C,                                  // status
    0x1A2A, 0x1A2B,                                          // image upload
    0x3001, 0x0030, 0x0032, 0x0028, 0x0033, 0x0025, 0x0026,  // flash programming
    0x0015,
};

}  // namespace

std::shared_ptr<VirtualTaskSupport> VirtualTaskSupport::install(
    VirtualDlpc900& controller, std::shared_ptr<VirtualDisplayCommands> display, Clock clock) {
  std::shared_ptr<VirtualTaskSupport> self(new VirtualTaskSupport(display, std::move(clock)));
  for (std::uint16_t opcode : REFUSED_IN_STANDBY) {
    VirtualCommandHandler inner = controller.command_handler(opcode);
    // An opcode without a handler gets no gate, so the gate never calls an empty function.
    if (!inner) continue;
    controller.on_command(opcode, [display, inner](VirtualCommandContext& ctx) {
      if (display->state().standby) return ctx.reject(VirtualDlpc900::ERROR_NOT_ALLOWED);
      inner(ctx);
    });
  }
  VirtualCommandHandler power = controller.command_handler(POWER_MODE);
  controller.on_command(
      POWER_MODE, [self, power](VirtualCommandContext& ctx) { self->power_mode(power, ctx); });
  VirtualCommandHandler idle = controller.command_handler(IDLE_MODE);
  controller.on_command(IDLE_MODE, [display, idle](VirtualCommandContext& ctx) {
    const auto& data = ctx.command().data;
    // Only the low bit of the first byte asks for Idle here. In Standby this check steps aside and
    // the wrapped handler decides.
    if (!ctx.command().is_read() && !data.empty() && (data[0] & 1) &&
        display->state().display_mode == VIDEO && !display->state().standby)
      return ctx.reject(VirtualDlpc900::ERROR_NOT_ALLOWED);
    idle(ctx);
  });
  return self;
}

double VirtualTaskSupport::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::optional<double> VirtualTaskSupport::standby_elapsed_s() const {
  std::lock_guard lock(mutex_);
  if (!standby_since_) return std::nullopt;
  // The clock runs with mutex_ held, so an injected one must not call standby_elapsed_s or
  // parking.
  return now() - *standby_since_;
}

bool VirtualTaskSupport::parking() const {
  // Takes mutex_ inside the call, so parking must not be called with it held.
  const auto elapsed = standby_elapsed_s();
  return elapsed && *elapsed < STANDBY_PARK_TIME_S;
}

void VirtualTaskSupport::power_mode(const VirtualCommandHandler& inner,
                                    VirtualCommandContext& ctx) {
  const auto& data = ctx.command().data;
  const bool write = !ctx.command().is_read() && !data.empty();
  // The park sequence runs to its end; a Normal write before then changes nothing.
  if (write && data[0] == 0 && parking()) return ctx.reject(VirtualDlpc900::ERROR_NOT_ALLOWED);
  inner(ctx);
  if (!write || ctx.rejected()) return;
  const bool standby = display_->state().standby;
  std::lock_guard lock(mutex_);
  // A repeated Standby write keeps the first start time: written at 10 s and again at 60 s, the
  // park still ends at 133 s.
  if (!standby)
    standby_since_.reset();
  else if (!standby_since_)
    standby_since_ = now();
}

}  // namespace dlpc900::hid
