/*
 * Plays a pattern sequence on a virtual clock and records which row was shown when. Existing
 * command handlers are wrapped: each wrapped command first moves the clock and catches up the
 * playback, then runs the original handler, then compares the sequencer state before and after to
 * start, pause or halt. Nothing runs in the background; time moves with wrapped commands or
 * advance_us(), and play_locked() works out what happened since. The `_locked` methods expect
 * mutex_ to be held. While frame_on_ is set, the last entry of shown_ is the frame still being
 * shown.
 */
#include "dlpc900/hid/virtual_sequence_player.hpp"

#include <algorithm>

namespace dlpc900::hid {

namespace {

constexpr std::uint16_t HARDWARE_STATUS = 0x1A0A;
constexpr std::uint16_t MAIN_STATUS = 0x1A0C;
constexpr std::uint16_t PATTERN_START_STOP = 0x1A24;
constexpr std::uint16_t ERROR_CODE = 0x0100;
constexpr std::uint16_t DISPLAY_MODE = 0x1A1B;
constexpr std::uint16_t POWER_MODE = 0x0200;
constexpr std::uint8_t MAIN_SEQUENCER_RUNNING = 0x02;

constexpr std::uint8_t ACTION_STOP = 0;
constexpr std::uint8_t ACTION_PAUSE = 1;
constexpr std::uint8_t ACTION_START = 2;

using Sequencer = VirtualDisplayCommands::Sequencer;

std::uint32_t le(const std::uint8_t* d, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(d[i]) << (8 * i);
  return v;
}

// Unpacks one 12-byte row. In byte 5, bits 1-3 hold the depth minus one and bit 7 the trigger
// wait, so 0x8E means 8 bits and wait. The last two bytes share a word: 03 40 is 0x4003, which
// gives image 3 (low 11 bits) and bit position 8 (high 5 bits).
VirtualSequencePlayer::Row decode_row(const std::array<std::uint8_t, 12>& d) {
  VirtualSequencePlayer::Row row;
  row.lut_index = static_cast<int>(le(&d[0], 2));
  row.exposure_us = le(&d[2], 3);
  row.bit_depth = ((d[5] >> 1) & 0x07) + 1;
  row.wait_for_trigger = (d[5] & 0x80) != 0;
  row.dark_time_us = le(&d[6], 3);
  const std::uint32_t image = le(&d[10], 2);
  row.image_index = static_cast<int>(image & 0x7FF);
  row.bit_position = static_cast<int>(image >> 11);
  return row;
}

}  // namespace

std::shared_ptr<VirtualSequencePlayer> VirtualSequencePlayer::install(
    VirtualDlpc900& controller, std::shared_ptr<VirtualDisplayCommands> display,
    std::shared_ptr<VirtualOTFImageMemory> memory) {
  // Must be owned by a shared_ptr before wrap() runs, because wrap() calls shared_from_this().
  std::shared_ptr<VirtualSequencePlayer> self(
      new VirtualSequencePlayer(std::move(display), std::move(memory)));
  for (std::uint16_t opcode :
       {PATTERN_START_STOP, MAIN_STATUS, HARDWARE_STATUS, ERROR_CODE, DISPLAY_MODE, POWER_MODE})
    self->wrap(controller, opcode);
  return self;
}

void VirtualSequencePlayer::wrap(VirtualDlpc900& controller, std::uint16_t opcode) {
  // Captures the handler registered at this moment, so the display commands have to be installed
  // first. An opcode with no handler yet gets an empty one, and handle() then rejects it.
  VirtualCommandHandler inner = controller.command_handler(opcode);
  controller.on_command(opcode,
                        [self = shared_from_this(), opcode, inner = std::move(inner)](
                            VirtualCommandContext& ctx) { self->handle(opcode, inner, ctx); });
}

void VirtualSequencePlayer::handle(std::uint16_t opcode, const VirtualCommandHandler& inner,
                                   VirtualCommandContext& ctx) {
  {
    std::lock_guard lock(mutex_);
    // Time moves before the command runs, so the command meets the board as it stands at that
    // instant, including a sequence that ran out in the meantime.
    now_us_ += time_per_command_us_;
    if (steady_last_) {
      const auto now = std::chrono::steady_clock::now();
      now_us_ += std::chrono::duration_cast<std::chrono::microseconds>(now - *steady_last_).count();
      steady_last_ = now;
    }
    play_locked(&ctx.state());
  }
  // Read after the catch-up: a sequence that has just finished counts as stopped here, not as
  // running.
  const Sequencer before = display_->state().sequencer;
  // `inner` may be another wrapper that takes its own lock: it runs without mutex_ held.
  if (inner)
    inner(ctx);
  else
    ctx.reject(VirtualDlpc900::ERROR_INVALID_COMMAND);
  const auto after = display_->state();
  std::lock_guard lock(mutex_);
  const auto& data = ctx.command().data;
  // Reads and rejected commands must not touch the playback.
  if (opcode == PATTERN_START_STOP && !ctx.rejected() && !ctx.command().is_read() && !data.empty())
    start_stop_locked(data[0], before, after);
  // Standby, or a Start the board took but did not carry out, leaves the sequencer stopped.
  if (after.sequencer == Sequencer::STOPPED) halt_locked();
}

// Decides by the state the display commands reached, not by the action byte alone: a Start that
// did not lead to RUNNING changes nothing here.
void VirtualSequencePlayer::start_stop_locked(std::uint8_t action, Sequencer before,
                                              const VirtualDisplayCommands::State& after) {
  if (action == ACTION_START && after.sequencer == Sequencer::RUNNING) {
    trigger_delay_us_ = le(after.trigger_in_1.data(), 2);
    // A paused frame may still be finishing its exposure; it is closed before a new one can begin.
    end_frame_locked(now_us_);
    // Resuming keeps the rows and the completed count, and shows the interrupted row again from
    // its beginning. A 1000 us row paused at 400 gets its full 1000 us after the resume.
    if (before == Sequencer::PAUSED && paused_) {
      paused_ = false;
      playing_ = true;
      begin_row_locked();
      return;
    }
    // A fresh Start takes a snapshot, so table changes during playback have no effect until the
    // next fresh Start.
    rows_ = play_rows_locked();
    patterns_to_display_ =
        after.lut_configuration ? after.lut_configuration->patterns_to_display : 0;
    completed_ = 0;
    // Otherwise the end of an earlier sequence, not yet reported, would clear the running bit of
    // this one.
    board_stop_pending_ = false;
    paused_ = false;
    // With no rows nothing plays; this also keeps the modulo by rows_.size() away from zero.
    playing_ = !rows_.empty();
    begin_row_locked();
  } else if (action == ACTION_PAUSE && before == Sequencer::RUNNING &&
             after.sequencer == Sequencer::PAUSED) {
    paused_ = playing_;
    playing_ = false;
    if (frame_on_) {
      const ShownFrame& frame = shown_.back();
      // A pause lets the current exposure finish. With begin 0 and exposure 5000, a pause at 2000
      // darkens at 5000; a pause at 6000, in the dark time, ends the frame at once through the
      // play_locked() call below.
      dark_at_us_ = std::max(now_us_, frame.begin_us + frame.exposure_us);
      play_locked(nullptr);
    }
  } else if (action == ACTION_STOP) {
    halt_locked();
  }
}

void VirtualSequencePlayer::begin_row_locked() {
  if (!playing_) return;
  row_started_us_ = now_us_;
  row_armed_ = !rows_[completed_ % rows_.size()].wait_for_trigger;
  play_locked(nullptr);
}

// Runs after every wrapped command that finds the sequencer stopped, so it must be harmless to
// repeat. completed_ is kept, and rows_completed() still answers after a stop.
void VirtualSequencePlayer::halt_locked() {
  end_frame_locked(now_us_);
  playing_ = false;
  paused_ = false;
}

void VirtualSequencePlayer::end_frame_locked(std::int64_t at_us) {
  if (!frame_on_) return;
  frame_on_ = false;
  ShownFrame& frame = shown_.back();
  // A planned dark moment wins if it comes first, so halting long after a pause does not lengthen
  // the frame.
  frame.end_us = std::min(at_us, dark_at_us_.value_or(at_us));
  dark_at_us_.reset();
  // Totals are kept apart from shown_, so they still count frames dropped from that list.
  ShownTotals& totals = ended_totals_[frame.lut_index];
  ++totals.frames_begun;
  totals.lit_us += frame.lit_us(*frame.end_us);
}

// Catches up to now_us_, passing through as many rows as fit. Two rows of 1000 us exposure and 500
// us dark, started at 0 and advanced by 4000, end at 1500 and 3000; the first row is then on again
// since 3000, with 2 completed.
void VirtualSequencePlayer::play_locked(VirtualDlpc900State* board) {
  if (dark_at_us_ && *dark_at_us_ <= now_us_) end_frame_locked(*dark_at_us_);
  while (playing_) {
    // A count of 0 repeats without end. The test sits at the top of the loop, so a count of 2
    // stops right after the second row ends.
    if (patterns_to_display_ != 0 && completed_ >= patterns_to_display_) {
      playing_ = false;
      // Called with mutex_ held, so the callback must not call back into the player.
      display_->update_state([](VirtualDisplayCommands::State& s) {
        s.sequencer = VirtualDisplayCommands::Sequencer::STOPPED;
      });
      board_stop_pending_ = true;
      break;
    }
    // Waiting for TRIG_IN_1, or for the delay after it.
    if (!row_armed_ || row_started_us_ > now_us_) break;
    const std::size_t at = static_cast<std::size_t>(completed_ % rows_.size());
    const Row& row = rows_[at];
    if (!frame_on_) {
      // Begins at the row's scheduled start, which may lie before now_us_ when time jumped.
      shown_.push_back({.row = static_cast<int>(at),
                        .lut_index = row.lut_index,
                        .exposure_us = row.exposure_us,
                        .dark_time_us = row.dark_time_us,
                        .begin_us = row_started_us_});
      if (shown_.size() > kShownFrameLimit) shown_.pop_front();
      frame_on_ = true;
    }
    const std::int64_t ends = row_started_us_ + row.exposure_us + row.dark_time_us;
    // The row is still running. frame_on_ stays set, so the next call does not record it a second
    // time.
    if (ends > now_us_) break;
    end_frame_locked(ends);
    ++completed_;
    // The next row starts where this one ended, not at now_us_, so coarse time steps add no drift.
    row_started_us_ = ends;
    row_armed_ = !rows_[completed_ % rows_.size()].wait_for_trigger;
  }
  // The board's status is reachable during a command alone; a stop found through advance_us()
  // waits here for the next wrapped command.
  if (board && board_stop_pending_) {
    board->main_status &= static_cast<std::uint8_t>(~MAIN_SEQUENCER_RUNNING);
    board_stop_pending_ = false;
  }
}

void VirtualSequencePlayer::advance_us(std::int64_t microseconds) {
  std::lock_guard lock(mutex_);
  now_us_ += microseconds;
  play_locked(nullptr);
}

void VirtualSequencePlayer::set_time_per_command_us(std::int64_t microseconds) {
  std::lock_guard lock(mutex_);
  time_per_command_us_ = microseconds;
}

// Real time counts from this call on, but is added when a wrapped command arrives; between
// commands now_us() stands still.
void VirtualSequencePlayer::follow_steady_clock() {
  std::lock_guard lock(mutex_);
  steady_last_ = std::chrono::steady_clock::now();
}

std::int64_t VirtualSequencePlayer::now_us() const {
  std::lock_guard lock(mutex_);
  return now_us_;
}

// Catches up first, so an edge is judged against the row due now. An edge that finds no row
// waiting is lost, not remembered. At time 10000 with a delay of 105 the row starts at 10105, and
// the frame appears with the next catch-up.
void VirtualSequencePlayer::trigger_in_1_edge() {
  std::lock_guard lock(mutex_);
  play_locked(nullptr);
  if (!playing_ || row_armed_) return;
  row_armed_ = true;
  row_started_us_ = now_us_ + trigger_delay_us_;
}

std::int64_t VirtualSequencePlayer::rows_completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

std::optional<int> VirtualSequencePlayer::waiting_for_trigger_at() const {
  std::lock_guard lock(mutex_);
  if (!playing_ || row_armed_) return std::nullopt;
  return rows_[completed_ % rows_.size()].lut_index;
}

bool VirtualSequencePlayer::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

bool VirtualSequencePlayer::paused() const {
  std::lock_guard lock(mutex_);
  // A command that ends a pause reaches the display commands alone.
  return paused_ && display_->state().sequencer == Sequencer::PAUSED;
}

// False while the frame is still on. The dark time counts too: with 1000 us exposure and 500 us
// dark, an end after 1200 us is cut short although it was fully lit.
bool VirtualSequencePlayer::ShownFrame::cut_short() const {
  return end_us && *end_us < begin_us + exposure_us + dark_time_us;
}

// Dark time does not count as lit. For begin 2000 and exposure 1000, a frame still on gives 400 at
// time 2400 and 1000 at 5000.
std::int64_t VirtualSequencePlayer::ShownFrame::lit_us(std::int64_t now_us) const {
  const std::int64_t until = std::min(end_us.value_or(now_us), begin_us + exposure_us);
  return std::max<std::int64_t>(0, until - begin_us);
}

std::vector<VirtualSequencePlayer::ShownFrame> VirtualSequencePlayer::shown_frames() const {
  std::lock_guard lock(mutex_);
  return {shown_.begin(), shown_.end()};
}

std::map<int, VirtualSequencePlayer::ShownTotals> VirtualSequencePlayer::shown_totals() const {
  std::lock_guard lock(mutex_);
  std::map<int, ShownTotals> totals = ended_totals_;
  // Adds the frame still on to the copy; the stored totals receive it once, when it ends.
  if (frame_on_) {
    ShownTotals& on = totals[shown_.back().lut_index];
    ++on.frames_begun;
    on.lit_us += shown_.back().lit_us(now_us_);
  }
  return totals;
}

void VirtualSequencePlayer::clear_shown_frames() {
  std::lock_guard lock(mutex_);
  ended_totals_.clear();
  // The frame still on must stay, because end_frame_locked() closes shown_.back(). Its whole lit
  // time then counts in the new totals.
  if (frame_on_)
    shown_.erase(shown_.begin(), shown_.end() - 1);
  else
    shown_.clear();
}

std::vector<VirtualSequencePlayer::Row> VirtualSequencePlayer::play_rows_locked() const {
  const auto display = display_->state();
  std::vector<Row> rows;
  // Follows the play order: an index listed twice gives two rows, and one without a table entry is
  // skipped.
  for (int index : display.lut_order)
    if (display.lut[index]) rows.push_back(decode_row(*display.lut[index]));
  return rows;
}

std::vector<VirtualSequencePlayer::Row> VirtualSequencePlayer::play_rows() const {
  std::lock_guard lock(mutex_);
  return play_rows_locked();
}

std::vector<std::optional<VirtualSequencePlayer::Frame>> VirtualSequencePlayer::displayed_rows()
    const {
  std::vector<std::optional<Frame>> frames;
  // play_rows() takes and releases the lock itself, so the images are fetched and decoded without
  // it.
  for (const Row& row : play_rows()) {
    const auto image = memory_->image(row.image_index);
    if (!image) {
      // An empty entry keeps the result aligned with play_rows() when the image is missing.
      frames.emplace_back();
      continue;
    }
    Frame frame{image->width, image->height, {}};
    const std::size_t pixels = static_cast<std::size_t>(image->width) * image->height;
    frame.levels.resize(pixels);
    const std::uint32_t mask = (1u << row.bit_depth) - 1;
    for (std::size_t i = 0; i < pixels; ++i) {
      // Stream byte 2 holds bits 0..7, byte 1 bits 8..15, byte 0 bits 16..23.
      const std::uint8_t* px = &image->pixels[3 * i];
      const std::uint32_t word = px[2] | (px[1] << 8) | (static_cast<std::uint32_t>(px[0]) << 16);
      // Cuts the row's bits out of the 24-bit pixel. Bytes 12 34 56 (hex) form 0x123456: position
      // 8 with depth 8 gives 0x34, position 4 with depth 4 gives 5. Depth is at most 8, so the
      // level fits one byte.
      frame.levels[i] = static_cast<std::uint8_t>((word >> row.bit_position) & mask);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace dlpc900::hid
