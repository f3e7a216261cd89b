/*
 * Layers extra behaviour over command handlers: a command first runs the handler registered before
 * it, and its outcome is then altered under mutex_. A Pattern Start/Stop sets counters and latches
 * that later status reads use up, so the effects of a Stop or a failed Start appear read by read.
 * The setters only store scripted bits and faults; handle applies them when a matching command
 * arrives, status effects first, then queued samples, then faults.
 */
#include "dlpc900/hid/virtual_sequencer_status.hpp"

namespace dlpc900::hid {

namespace {

constexpr std::uint16_t HARDWARE_STATUS = 0x1A0A;
constexpr std::uint16_t MAIN_STATUS = 0x1A0C;
constexpr std::uint16_t PATTERN_START_STOP = 0x1A24;
constexpr std::uint8_t MAIN_SEQUENCER_RUNNING = 0x02;

}  // namespace

std::shared_ptr<VirtualSequencerStatus> VirtualSequencerStatus::install(
    VirtualDlpc900& controller, std::shared_ptr<VirtualDisplayCommands> display,
    Behaviour behaviour) {
  std::shared_ptr<VirtualSequencerStatus> self(
      new VirtualSequencerStatus(controller, std::move(display), behaviour));
  // wrap calls shared_from_this, which needs an owning shared_ptr to exist, so wrapping cannot
  // move into the constructor.
  for (std::uint16_t opcode : {PATTERN_START_STOP, HARDWARE_STATUS, MAIN_STATUS})
    self->wrap(opcode);
  return self;
}

void VirtualSequencerStatus::wrap(std::uint16_t opcode) {
  {
    std::lock_guard lock(mutex_);
    // A second fault on the same opcode must not add a second layer: each command would then pass
    // through handle twice and run the fault counts down twice as fast.
    if (wrapped_[opcode]) return;
    wrapped_[opcode] = true;
  }
  VirtualCommandHandler inner = controller_.command_handler(opcode);
  controller_.on_command(opcode,
                         [self = shared_from_this(), opcode, inner = std::move(inner)](
                             VirtualCommandContext& ctx) { self->handle(opcode, inner, ctx); });
}

void VirtualSequencerStatus::set_behaviour(Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

void VirtualSequencerStatus::set_persistent_hardware_bits(std::uint8_t bits) {
  std::lock_guard lock(mutex_);
  persistent_bits_ = bits;
}

void VirtualSequencerStatus::queue_hardware_samples(std::vector<std::uint8_t> extra_bits) {
  std::lock_guard lock(mutex_);
  queued_samples_.insert(queued_samples_.end(), extra_bits.begin(), extra_bits.end());
}

void VirtualSequencerStatus::queue_hardware_samples_after(std::uint16_t opcode,
                                                          std::vector<std::uint8_t> extra_bits) {
  wrap(opcode);
  std::lock_guard lock(mutex_);
  // Replaces samples still waiting for this opcode, whereas queue_hardware_samples appends.
  samples_after_[opcode] = std::move(extra_bits);
}

void VirtualSequencerStatus::fail_next_start(std::uint8_t code) {
  std::lock_guard lock(mutex_);
  // The two are set together: an accepted Start uses up the flag, and until then main-status reads
  // leave the code pending.
  fail_next_start_ = true;
  pending_error_ = code;
}

void VirtualSequencerStatus::add_fault(std::uint16_t opcode, Fault fault) {
  wrap(opcode);
  std::lock_guard lock(mutex_);
  faults_[opcode].push_back(fault);
}

void VirtualSequencerStatus::refuse_command(std::uint16_t opcode, int occurrence,
                                            std::uint8_t code) {
  // occurrence counts from 1 and remaining counts commands to let pass: occurrence 3 stores 2, so
  // two commands pass and the third is refused.
  add_fault(opcode, {occurrence - 1, Fault::Kind::REFUSE, code});
}

void VirtualSequencerStatus::drop_reply(std::uint16_t opcode, int occurrence) {
  add_fault(opcode, {occurrence - 1, Fault::Kind::DROP_REPLY, 0});
}

void VirtualSequencerStatus::unplug_after(std::uint16_t opcode, int occurrence) {
  add_fault(opcode, {occurrence - 1, Fault::Kind::UNPLUG, 0});
}

void VirtualSequencerStatus::after_start_stop_locked(bool was_running, VirtualCommandContext& ctx) {
  const auto& data = ctx.command().data;
  if (ctx.rejected() || ctx.command().is_read() || data.empty()) return;
  if (data[0] == 0 && was_running) {
    running_reads_left_ = behaviour_.running_reads_after_stop;
    // The OR keeps a latch from an earlier Stop that no hardware-status read has cleared yet.
    abort_latched_ = abort_latched_ || behaviour_.abort_after_stop;
    return;
  }
  // A Start ends the stopping of the sequence before it: what the main status shows from now on is
  // the sequencer as the display side has it, also after a Pause that follows.
  if (data[0] == 2) running_reads_left_ = 0;
  if (data[0] == 2 && fail_next_start_) {
    fail_next_start_ = false;
    // The inner handler has already carried out the Start, so the display state and the
    // main-status register are both set back; the command itself stays accepted.
    display_->update_state([](VirtualDisplayCommands::State& s) {
      s.sequencer = VirtualDisplayCommands::Sequencer::STOPPED;
    });
    ctx.state().main_status &= static_cast<std::uint8_t>(~MAIN_SEQUENCER_RUNNING);
  }
}

void VirtualSequencerStatus::handle(std::uint16_t opcode, const VirtualCommandHandler& inner,
                                    VirtualCommandContext& ctx) {
  // `inner` may be another wrapper that takes its own lock: it runs without mutex_ held.
  const bool was_running =
      opcode == PATTERN_START_STOP &&
      display_->state().sequencer == VirtualDisplayCommands::Sequencer::RUNNING;
  // was_running is taken before this call because the handler may change the sequencer state.
  if (inner)
    inner(ctx);
  else
    ctx.reject(VirtualDlpc900::ERROR_INVALID_COMMAND);

  std::lock_guard lock(mutex_);
  if (opcode == PATTERN_START_STOP) after_start_stop_locked(was_running, ctx);
  // The status branches write reply byte 0, so a refused or empty read is left alone and uses up
  // no latch, sample or counted read.
  const bool answered = ctx.command().is_read() && !ctx.rejected() && !ctx.reply().empty();
  if (opcode == HARDWARE_STATUS && answered) {
    std::uint8_t& value = ctx.reply()[0];
    value |= persistent_bits_;
    // Bits are added to this reply only. With a reply of 0x01, no persistent bits, the abort
    // latched and 0x08 queued, this read gives 0x49 and the next 0x01 again.
    if (abort_latched_) value |= SEQUENCER_ABORT;
    abort_latched_ = false;
    if (!queued_samples_.empty()) {
      value |= queued_samples_.front();
      queued_samples_.pop_front();
    }
  } else if (opcode == MAIN_STATUS && answered) {
    if (pending_error_ && !fail_next_start_) {
      // The sequencer gave up right after the Start that was accepted.
      if (*pending_error_ != 0) {
        ctx.state().error_code = *pending_error_;
        ctx.state().error_description = VirtualDlpc900::error_text(*pending_error_);
      }
      pending_error_.reset();
    }
    if (running_reads_left_ > 0) {
      --running_reads_left_;
      ctx.reply()[0] |= MAIN_SEQUENCER_RUNNING;
    }
  }
  // Runs after the hardware-status branch, so when the trigger is itself a hardware-status read,
  // its samples start with the following read. A refused command triggers them too.
  if (auto after = samples_after_.find(opcode); after != samples_after_.end()) {
    queued_samples_.insert(queued_samples_.end(), after->second.begin(), after->second.end());
    samples_after_.erase(after);
  }
  if (auto faults = faults_.find(opcode); faults != faults_.end()) {
    std::vector<Fault> waiting;
    for (Fault& fault : faults->second) {
      // Only reads have a reply to lose, so a lost reply counts reads alone.
      const bool counts = fault.kind != Fault::Kind::DROP_REPLY || ctx.command().is_read();
      // The count drops only for commands that count, and a fault that fires is not put back. With
      // remaining 1, the first command leaves 0 and keeps the fault; the second fires it. Several
      // faults can fire on one command.
      if (!counts || fault.remaining-- > 0) {
        waiting.push_back(fault);
      } else if (fault.kind == Fault::Kind::DROP_REPLY) {
        ctx.fault_reply(ReplyFault::DROP);
      } else if (fault.kind == Fault::Kind::UNPLUG) {
        ctx.unplug_after();
      } else {
        ctx.reject(fault.code);
      }
    }
    faults->second = std::move(waiting);
  }
}

}  // namespace dlpc900::hid
