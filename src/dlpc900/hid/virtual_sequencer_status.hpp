#pragma once
// What the virtual DLPC900's status registers show around the pattern sequencer, the way the run
// transactions observe the board:
// - a Stop of a running sequence is not instant: the main status still shows the sequencer
//   running for a few reads (fewer if a Start comes first), and the hardware status latches the
//   sequencer-abort bit, which the next hardware-status read clears (read to clear); a Pause, or a
//   Stop of a paused sequence, shows it not running at once and latches nothing;
// - transient bits (the forced buffer swap while a sequence is prepared) can be scripted per read;
// - faults at every stage: a hardware bit that never clears, a Start that is accepted but after
//   which the sequencer is not running, a refusal of the n-th command of an opcode, the lost
//   reply of the n-th read of an opcode, and the cable pulled after the n-th command of an opcode.
//
// Install it after VirtualDisplayCommands: it wraps the handlers of Pattern Start/Stop (0x1A24)
// and of the hardware and main status (0x1A0A, 0x1A0C), and of any opcode a fault names.
//
// Locks: mutex_ is a wrapper's lock in the controller's one lock order (virtual_dlpc900.hpp); it
// is never held while the wrapped handler runs, and the display commands' lock may be taken under
// it.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_dlpc900.hpp"

namespace dlpc900::hid {

class VirtualSequencerStatus : public std::enable_shared_from_this<VirtualSequencerStatus> {
 public:
  // Hardware-status bits (0x1A0A).
  static constexpr std::uint8_t INIT_OK = 0x01;
  static constexpr std::uint8_t INCOMPATIBLE_DMD = 0x02;
  static constexpr std::uint8_t DMD_RESET_ERROR = 0x04;
  static constexpr std::uint8_t FORCED_SWAP_ERROR = 0x08;
  static constexpr std::uint8_t SEQUENCER_ABORT = 0x40;
  static constexpr std::uint8_t SEQUENCER_ERROR = 0x80;

  struct Behaviour {
    // Main-status reads after the Stop of a running sequence that still show it running.
    int running_reads_after_stop = 1;
    // Whether that Stop latches the sequencer-abort bit until the next hardware-status read.
    bool abort_after_stop = true;
  };

  static std::shared_ptr<VirtualSequencerStatus> install(
      VirtualDlpc900& controller, std::shared_ptr<VirtualDisplayCommands> display,
      Behaviour behaviour);
  static std::shared_ptr<VirtualSequencerStatus> install(
      VirtualDlpc900& controller, std::shared_ptr<VirtualDisplayCommands> display) {
    return install(controller, std::move(display), Behaviour());
  }

  void set_behaviour(Behaviour behaviour);
  // Bits shown on every hardware-status read until changed (0 clears them).
  void set_persistent_hardware_bits(std::uint8_t bits);
  // The next hardware-status reads also show these bits, one entry per read.
  void queue_hardware_samples(std::vector<std::uint8_t> extra_bits);
  // As above, but starting with the first read after the next command with `opcode`.
  void queue_hardware_samples_after(std::uint16_t opcode, std::vector<std::uint8_t> extra_bits);
  // The next accepted Start leaves the sequencer stopped; the first main-status read after it
  // latches error `code` (0: none) for 0x0100 to report.
  void fail_next_start(std::uint8_t code = 0);
  // The `occurrence`-th command from now with `opcode` is refused with `code` after it ran.
  void refuse_command(std::uint16_t opcode, int occurrence, std::uint8_t code);
  // The reply of the `occurrence`-th read from now of `opcode` is lost.
  void drop_reply(std::uint16_t opcode, int occurrence);
  // The board is unplugged right after the `occurrence`-th command from now with `opcode` ran.
  void unplug_after(std::uint16_t opcode, int occurrence);

 private:
  VirtualSequencerStatus(VirtualDlpc900& controller,
                         std::shared_ptr<VirtualDisplayCommands> display, Behaviour behaviour)
      : controller_(controller), display_(std::move(display)), behaviour_(behaviour) {}
  void wrap(std::uint16_t opcode);
  void handle(std::uint16_t opcode, const VirtualCommandHandler& inner, VirtualCommandContext& ctx);
  // What a Pattern Start/Stop did to the status registers; mutex_ held.
  void after_start_stop_locked(bool was_running, VirtualCommandContext& ctx);

  VirtualDlpc900& controller_;
  const std::shared_ptr<VirtualDisplayCommands> display_;

  mutable std::mutex mutex_;  // guards everything below
  Behaviour behaviour_;
  std::map<std::uint16_t, bool> wrapped_;
  int running_reads_left_ = 0;
  bool abort_latched_ = false;
  std::uint8_t persistent_bits_ = 0;
  std::deque<std::uint8_t> queued_samples_;
  std::map<std::uint16_t, std::vector<std::uint8_t>> samples_after_;
  bool fail_next_start_ = false;
  std::optional<std::uint8_t> pending_error_;
  struct Fault {
    enum class Kind { REFUSE, DROP_REPLY, UNPLUG };
    int remaining;  // commands of the opcode still to pass before this one
    Kind kind;
    std::uint8_t code;  // REFUSE only
  };
  void add_fault(std::uint16_t opcode, Fault fault);
  std::map<std::uint16_t, std::vector<Fault>> faults_;
};

}  // namespace dlpc900::hid
