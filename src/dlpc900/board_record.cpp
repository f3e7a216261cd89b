#include "dlpc900/board_record.hpp"

#include <algorithm>
#include <utility>

#include "dlpc900/otf_lut.hpp"
#include "dlpc900/safety.hpp"
#include "dlpc900/transport.hpp"

namespace dlpc900 {

namespace {

constexpr std::uint8_t STOP = 0;
constexpr std::uint8_t PAUSE = 1;
constexpr std::uint8_t START = 2;

// Writes the board takes only with the sequencer stopped or paused: taken while paused, they set
// up another sequence, and the next Start begins it at its first row.
bool sets_up_a_sequence(std::uint16_t opcode) {
  return opcode == CMD_PATTERN_LUT_CONFIGURATION || opcode == CMD_PATTERN_LUT_REORDER ||
         opcode == CMD_PATTERN_LUT_DEFINITION || opcode == CMD_DMD_BLOCK_LOAD;
}

}  // namespace

BoardRecord::BoardRecord(Clock clock) : clock_(clock ? std::move(clock) : Clock(monotonic_ns)) {}

BoardRecord::State BoardRecord::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void BoardRecord::set_listener(std::function<void(const State&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void BoardRecord::changed_locked(std::unique_lock<std::mutex>& lock) {
  ++state_.serial;
  const State copy = state_;
  const auto listener = listener_;
  lock.unlock();
  if (listener) listener(copy);
}

void BoardRecord::stopped_locked() {
  state_.sequencer = Sequencer::STOPPED;
  state_.stopped_ns = clock_();
}

void BoardRecord::note_write(std::uint16_t opcode, std::span<const std::uint8_t> data,
                             const void* client) {
  std::unique_lock lock(mutex_);
  pending_opcode_ = opcode;
  pending_value_ = data.empty() ? 0 : data[0];
  pending_client_ = client;
  pending_judged_ = false;
  if (opcode == CMD_PATTERN_START_STOP && !data.empty()) {
    switch (data[0]) {
      case START:
        // Whatever its reply says, a Start that left may have started the sequence.
        state_.last_command = Command::START;
        state_.sequencer = Sequencer::RUNNING;
        state_.cause = Cause::START;
        state_.start_sent_ns = clock_();
        state_.image_shown = false;
        stop_lag_ = false;
        start_confirmed_ns_ = 0;
        break;
      case PAUSE:
        state_.last_command = Command::PAUSE;
        pause_sent_ns_ = clock_();
        break;
      case STOP:
        state_.last_command = Command::STOP;
        break;
      default:
        return;
    }
    changed_locked(lock);
  } else if (opcode == CMD_LOAD_FLASH_IMAGE) {
    // Whatever its reply says, the image may be on the mirrors.
    state_.image_shown = true;
    changed_locked(lock);
  } else if (opcode == CMD_POWER_MODE && !data.empty()) {
    // Standby is sent only after a confirmed Stop, and the board then takes nothing but Normal;
    // Normal brings it back with the sequencer stopped.
    const bool standby = data[0] == 1;
    state_.power = standby ? Power::STANDBY : Power::NORMAL;
    state_.cause = Cause::POWER;
    state_.image_shown = false;
    if (state_.sequencer != Sequencer::STOPPED) stopped_locked();
    changed_locked(lock);
  }
}

void BoardRecord::note_unjudged(const void* client) {
  std::lock_guard lock(mutex_);
  if (pending_client_ == client) pending_judged_ = true;
}

void BoardRecord::note_error_code(int code, const void* client) {
  std::unique_lock lock(mutex_);
  // Another client's register speaks of nothing this write did.
  if (pending_client_ != client) return;
  if (std::exchange(pending_judged_, true)) return;
  if (code != 0) return;  // refused: what it was to change stays as it was
  if (pending_opcode_ == CMD_PATTERN_START_STOP) {
    if (pending_value_ == STOP) {
      // Only a sequence that may have been running takes reads to show it stopped.
      const bool was_running =
          state_.sequencer == Sequencer::RUNNING || state_.sequencer == Sequencer::UNKNOWN;
      stopped_locked();
      state_.cause = Cause::STOP;
      state_.image_shown = false;
      stop_lag_ = was_running;
    } else if (pending_value_ == PAUSE) {
      state_.sequencer = Sequencer::PAUSED;
      state_.cause = Cause::PAUSE;
      state_.paused_after_at_least_ns =
          start_confirmed_ns_ > 0 ? std::max<std::int64_t>(0, pause_sent_ns_ - start_confirmed_ns_)
                                  : 0;
    } else {
      if (pending_value_ == START) start_confirmed_ns_ = clock_();
      return;
    }
    changed_locked(lock);
  } else if (sets_up_a_sequence(pending_opcode_) && state_.sequencer == Sequencer::PAUSED) {
    stopped_locked();
    state_.cause = Cause::SETUP;
    changed_locked(lock);
  } else if (pending_opcode_ == CMD_IDLE_MODE) {
    state_.power = (pending_value_ & 1) ? Power::IDLE : Power::NORMAL;
    state_.cause = Cause::POWER;
    state_.image_shown = false;
    changed_locked(lock);
  }
}

void BoardRecord::note_main_status(bool sequencer_running) {
  std::unique_lock lock(mutex_);
  const State before = state_;
  if (sequencer_running) {
    // A paused board keeps its pause; a read right after our confirmed Stop still lags behind it.
    if (state_.sequencer == Sequencer::PAUSED) return;
    if (state_.sequencer == Sequencer::STOPPED && std::exchange(stop_lag_, false)) return;
    stop_lag_ = false;
    state_.sequencer = Sequencer::RUNNING;
  } else {
    stop_lag_ = false;
    // The main status cannot tell a pause from a stop: a confirmed Pause stands.
    if (state_.sequencer == Sequencer::PAUSED || state_.sequencer == Sequencer::STOPPED) return;
    stopped_locked();
  }
  if (state_.sequencer != before.sequencer) {
    state_.cause = Cause::READ_BACK;
    changed_locked(lock);
  }
}

void BoardRecord::note_display_mode(bool video, bool changed) {
  std::unique_lock lock(mutex_);
  // No pattern sequence or Flash image shows in Video mode. A mode switched by someone else ended
  // a pause and a shown image; a sequence started after the switch reads running on its own.
  if (video) {
    if (state_.sequencer == Sequencer::STOPPED && !state_.image_shown) return;
    if (state_.sequencer != Sequencer::STOPPED) stopped_locked();
  } else if (!changed || (state_.sequencer != Sequencer::PAUSED && !state_.image_shown)) {
    return;
  } else if (state_.sequencer == Sequencer::PAUSED) {
    stopped_locked();
  }
  state_.image_shown = false;
  state_.cause = Cause::READ_BACK;
  stop_lag_ = false;
  changed_locked(lock);
}

void BoardRecord::note_power_mode(bool standby) {
  std::unique_lock lock(mutex_);
  const Power power = standby                          ? Power::STANDBY
                      : state_.power == Power::STANDBY ? Power::NORMAL
                                                       : state_.power;
  if (power == state_.power) return;
  state_.power = power;
  state_.cause = Cause::POWER;
  if (standby && state_.sequencer != Sequencer::STOPPED) stopped_locked();
  changed_locked(lock);
}

void BoardRecord::note_idle_mode(bool idle) {
  std::unique_lock lock(mutex_);
  const Power power = idle                          ? Power::IDLE
                      : state_.power == Power::IDLE ? Power::NORMAL
                                                    : state_.power;
  if (power == state_.power) return;
  state_.power = power;
  state_.cause = Cause::POWER;
  changed_locked(lock);
}

void BoardRecord::note_link(bool up, const void* client) {
  std::unique_lock lock(mutex_);
  // A write of a client whose link has gone is never judged: whatever the board did with it, its
  // register may have been read or cleared since.
  if (!up && pending_client_ == client) pending_judged_ = true;
  if (up) {
    link_owner_ = client;
    // What the board showed before the link was made again is read afresh.
    stop_lag_ = false;
  } else if (client != link_owner_) {
    return;
  }
  if (state_.link == up) return;
  state_.link = up;
  changed_locked(lock);
}

}  // namespace dlpc900
