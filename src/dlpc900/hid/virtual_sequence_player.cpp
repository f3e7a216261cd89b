#include "dlpc900/hid/virtual_sequence_player.hpp"

namespace dlpc900::hid {

namespace {

constexpr std::uint16_t HARDWARE_STATUS = 0x1A0A;
constexpr std::uint16_t MAIN_STATUS = 0x1A0C;
constexpr std::uint16_t PATTERN_START_STOP = 0x1A24;
constexpr std::uint16_t ERROR_CODE = 0x0100;
constexpr std::uint16_t DISPLAY_MODE = 0x1A1B;
constexpr std::uint8_t MAIN_SEQUENCER_RUNNING = 0x02;

std::uint32_t le(const std::uint8_t* d, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(d[i]) << (8 * i);
  return v;
}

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
  std::shared_ptr<VirtualSequencePlayer> self(
      new VirtualSequencePlayer(std::move(display), std::move(memory)));
  for (std::uint16_t opcode :
       {PATTERN_START_STOP, MAIN_STATUS, HARDWARE_STATUS, ERROR_CODE, DISPLAY_MODE})
    self->wrap(controller, opcode);
  return self;
}

void VirtualSequencePlayer::wrap(VirtualDlpc900& controller, std::uint16_t opcode) {
  VirtualCommandHandler inner = controller.command_handler(opcode);
  controller.on_command(opcode,
                        [self = shared_from_this(), opcode, inner = std::move(inner)](
                            VirtualCommandContext& ctx) { self->handle(opcode, inner, ctx); });
}

void VirtualSequencePlayer::handle(std::uint16_t opcode, const VirtualCommandHandler& inner,
                                   VirtualCommandContext& ctx) {
  {
    std::lock_guard lock(mutex_);
    now_us_ += time_per_command_us_;
    if (steady_last_) {
      const auto now = std::chrono::steady_clock::now();
      now_us_ += std::chrono::duration_cast<std::chrono::microseconds>(now - *steady_last_).count();
      steady_last_ = now;
    }
    play_locked(&ctx.state());
  }
  // `inner` may be another wrapper that takes its own lock: it runs without mutex_ held.
  if (inner)
    inner(ctx);
  else
    ctx.reject(VirtualDlpc900::ERROR_INVALID_COMMAND);
  if (opcode != PATTERN_START_STOP || ctx.rejected() || ctx.command().is_read() ||
      ctx.command().data.empty())
    return;
  const auto display = display_->state();
  std::lock_guard lock(mutex_);
  if (ctx.command().data[0] == 2 &&
      display.sequencer == VirtualDisplayCommands::Sequencer::RUNNING) {
    rows_ = play_rows_locked();
    patterns_to_display_ =
        display.lut_configuration ? display.lut_configuration->patterns_to_display : 0;
    trigger_delay_us_ = le(display.trigger_in_1.data(), 2);
    completed_ = 0;
    board_stop_pending_ = false;
    playing_ = !rows_.empty();
    row_started_us_ = now_us_;
    row_armed_ = playing_ && !rows_.front().wait_for_trigger;
  } else if (ctx.command().data[0] == 0) {
    playing_ = false;
  }
}

void VirtualSequencePlayer::play_locked(VirtualDlpc900State* board) {
  while (playing_) {
    if (patterns_to_display_ != 0 && completed_ >= patterns_to_display_) {
      playing_ = false;
      display_->update_state([](VirtualDisplayCommands::State& s) {
        s.sequencer = VirtualDisplayCommands::Sequencer::STOPPED;
      });
      board_stop_pending_ = true;
      break;
    }
    if (!row_armed_) break;  // waiting for TRIG_IN_1
    const Row& row = rows_[completed_ % rows_.size()];
    const std::int64_t ends = row_started_us_ + row.exposure_us + row.dark_time_us;
    if (ends > now_us_) break;
    ++completed_;
    row_started_us_ = ends;
    row_armed_ = !rows_[completed_ % rows_.size()].wait_for_trigger;
  }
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

void VirtualSequencePlayer::follow_steady_clock() {
  std::lock_guard lock(mutex_);
  steady_last_ = std::chrono::steady_clock::now();
}

std::int64_t VirtualSequencePlayer::now_us() const {
  std::lock_guard lock(mutex_);
  return now_us_;
}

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

std::vector<VirtualSequencePlayer::Row> VirtualSequencePlayer::play_rows_locked() const {
  const auto display = display_->state();
  std::vector<Row> rows;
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
  for (const Row& row : play_rows()) {
    const auto image = memory_->image(row.image_index);
    if (!image) {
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
      frame.levels[i] = static_cast<std::uint8_t>((word >> row.bit_position) & mask);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace dlpc900::hid
