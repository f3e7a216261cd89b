#pragma once
// The virtual DLPC900's pattern sequencer playing in simulated time.
//
// A Pattern Start begins playing the Pattern Display LUT in its play order: each row lasts its
// exposure plus dark time; a row that waits for a trigger holds the sequence until a TRIG_IN_1
// edge arrives (`trigger_in_1_edge`), and then starts after the TRIG_IN_1 delay. A finite LUT
// (a pattern count other than 0) stops by itself once that many rows have played, and the main
// status shows it stopped from then on; a repeating one plays until Pattern Stop.
//
// Pause and Start, as the board does them:
// - Pattern Pause holds the sequence at the row in progress, and simulated time passes without the
//   sequence moving. The exposure in progress runs out and the board is dark from then on: the
//   paused frame loses its dark time, or what is left of it. A Pause of a stopped sequencer does
//   nothing; the main status shows the sequencer not running while paused.
// - A Start after a Pause shows the paused row again from its beginning and carries on from there
//   (a paused row that waits for a trigger waits for a new TRIG_IN_1 edge).
// - A Start after anything that left the sequencer stopped begins at the first row in play
//   order: a Stop, Standby, a finite sequence that ended, a Start the board did not carry out, or,
//   while paused, a command the board refuses while a sequence runs (display-mode change, LUT or
//   block load; see VirtualDisplayCommands). A Start while running begins there too.
// - A finite sequence keeps its count across a Pause, and the count is of rows played to their
//   end: the frame cut short by a Pause does not count, the paused row's showing again counts once
//   it ends. A finite sequence of n patterns paused k times inside a row so begins n + k frames,
//   never fewer than n whole ones: the board gives at least the light its pattern count asks for.
//
// `shown_frames` is the board's own record of light: every frame it began, each time it began it
// (a paused row shown again is a frame of its own), with its row, its begin and the time it ended
// or was cut short, so that a check can price the light given from the board rather than from
// the host's belief (each frame begun counted whole, or by its lit part). Letting a paused
// exposure run out is the most light a board that may go dark at once gives: the record errs
// towards light. It keeps the newest kShownFrameLimit frames; `shown_totals` counts every frame
// since the last clear per LUT index.
//
// Simulated time moves only when told: `advance` (a test ties it to the run clock's pauses), a
// fixed cost per command received (which is how a short one-shot can end before the host's first
// status read), or the real time between commands (the board the application uses).
//
// `displayed_rows` gives, per row in play order, the bit planes that row would put on the DMD,
// read from the image slots the board holds, so what was compiled can be compared with what the
// board would show.
//
// Install it after VirtualDisplayCommands, VirtualOTFImageMemory and VirtualSequencerStatus: it
// wraps their handlers of Pattern Start/Stop (0x1A24), of the power mode and of the status reads.
//
// Locks: mutex_ is a wrapper's lock in the controller's one lock order (virtual_dlpc900.hpp); it
// is never held while a wrapped handler runs, and the display commands' and image memory's locks
// may be taken under it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_dlpc900.hpp"
#include "dlpc900/hid/virtual_dlpc900_upload.hpp"

namespace dlpc900::hid {

class VirtualSequencePlayer : public std::enable_shared_from_this<VirtualSequencePlayer> {
 public:
  // One LUT row as the board decodes its 0x1A34 payload.
  struct Row {
    int lut_index = 0;
    std::int64_t exposure_us = 0;
    std::int64_t dark_time_us = 0;
    int bit_depth = 1;
    bool wait_for_trigger = false;
    int image_index = 0;
    int bit_position = 0;
  };

  // What one row shows: the level (0 .. 2^depth - 1) of every pixel, rows from the top.
  struct Frame {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> levels;
    bool operator==(const Frame&) const = default;
  };

  // One frame the board began: a row of the sequence put on the DMD from `begin_us` until
  // `end_us`, in simulated microseconds.
  struct ShownFrame {
    int row = 0;  // position in play order
    int lut_index = 0;
    std::int64_t exposure_us = 0;
    std::int64_t dark_time_us = 0;
    std::int64_t begin_us = 0;
    std::optional<std::int64_t> end_us;  // absent while the frame is still on
    // Ended before its exposure and dark time were over (Pause, Stop, Standby, a new Start).
    bool cut_short() const;
    // Microseconds of its exposure given by `now_us`, or by its end if it has ended.
    std::int64_t lit_us(std::int64_t now_us) const;
    bool operator==(const ShownFrame&) const = default;
  };

  // Every frame of one LUT index begun since the last clear.
  struct ShownTotals {
    std::int64_t frames_begun = 0;
    std::int64_t lit_us = 0;  // exposure given, up to now for a frame still on
    bool operator==(const ShownTotals&) const = default;
  };

  // The frames `shown_frames` keeps: a long session on the application's board begins millions.
  static constexpr std::size_t kShownFrameLimit = 4096;

  static std::shared_ptr<VirtualSequencePlayer> install(
      VirtualDlpc900& controller, std::shared_ptr<VirtualDisplayCommands> display,
      std::shared_ptr<VirtualOTFImageMemory> memory);

  // Moves simulated time forward.
  void advance_us(std::int64_t microseconds);
  // Every command received from now on moves simulated time by this much first (0: none).
  void set_time_per_command_us(std::int64_t microseconds);
  // From now on every command also moves simulated time by the real time passed since the previous
  // one, so that the application's board plays sequences at their real pace.
  void follow_steady_clock();
  std::int64_t now_us() const;
  // A TRIG_IN_1 edge now. Only a row that is waiting for one takes it; others ignore it.
  void trigger_in_1_edge();

  // Rows played to their end since the last Start from the first row; a resume after a Pause
  // carries on counting (a finite sequence stops at its pattern count).
  std::int64_t rows_completed() const;
  // The row the sequence waits on for a trigger, if it does.
  std::optional<int> waiting_for_trigger_at() const;
  // The sequence moves on (it may be waiting for a trigger); false while paused.
  bool playing() const;
  // Held by a Pause: the next Start shows the paused row again.
  bool paused() const;

  // The newest frames begun (at most kShownFrameLimit), oldest first.
  std::vector<ShownFrame> shown_frames() const;
  // Per LUT index, every frame begun since the last clear, also those `shown_frames` dropped.
  std::map<int, ShownTotals> shown_totals() const;
  // Forgets the frames that have ended and their totals; a frame still on stays.
  void clear_shown_frames();

  // The LUT rows in play order as the board holds them.
  std::vector<Row> play_rows() const;
  // What each row in play order shows; a row whose image slot is empty has no frame.
  std::vector<std::optional<Frame>> displayed_rows() const;

 private:
  VirtualSequencePlayer(std::shared_ptr<VirtualDisplayCommands> display,
                        std::shared_ptr<VirtualOTFImageMemory> memory)
      : display_(std::move(display)), memory_(std::move(memory)) {}
  void wrap(VirtualDlpc900& controller, std::uint16_t opcode);
  void handle(std::uint16_t opcode, const VirtualCommandHandler& inner, VirtualCommandContext& ctx);
  // Plays forward to now_us_. A finite sequence that ended stops the board; the main status shows
  // it at the next command (board is null outside a command).
  void play_locked(VirtualDlpc900State* board);
  std::vector<Row> play_rows_locked() const;
  // What an accepted Pattern Start/Stop does to play: `before` is the sequencer as the board had
  // it before the command, `after` as the command left it.
  void start_stop_locked(std::uint8_t action, VirtualDisplayCommands::Sequencer before,
                         const VirtualDisplayCommands::State& after);
  // Plays the current row from now: the start of a sequence, or the paused row shown again.
  void begin_row_locked();
  // The frame on, if any, ends at `at_us`, or earlier where a Pause let its exposure run out.
  void end_frame_locked(std::int64_t at_us);
  void halt_locked();

  const std::shared_ptr<VirtualDisplayCommands> display_;
  const std::shared_ptr<VirtualOTFImageMemory> memory_;

  mutable std::mutex mutex_;  // guards everything below
  std::int64_t now_us_ = 0;
  std::int64_t time_per_command_us_ = 0;
  std::optional<std::chrono::steady_clock::time_point> steady_last_;
  bool playing_ = false;
  bool paused_ = false;                    // held by a Pause at row completed_ % rows_.size()
  std::vector<Row> rows_;                  // play order, taken at Start
  std::uint32_t patterns_to_display_ = 0;  // 0: repeat
  std::int64_t completed_ = 0;
  std::int64_t row_started_us_ = 0;
  bool row_armed_ = false;  // the current row has begun (its trigger, if any, arrived)
  std::int64_t trigger_delay_us_ = 0;
  bool board_stop_pending_ = false;  // the main status still shows an ended sequence running
  std::deque<ShownFrame> shown_;     // newest last; its back is on while frame_on_
  bool frame_on_ = false;
  std::optional<std::int64_t> dark_at_us_;   // the paused frame on goes dark here
  std::map<int, ShownTotals> ended_totals_;  // frames that have ended, since the last clear
};

}  // namespace dlpc900::hid
