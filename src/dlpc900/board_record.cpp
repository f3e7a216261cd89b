#include "dlpc900/board_record.hpp"

#include <utility>

#include "dlpc900/safety.hpp"

namespace dlpc900 {

namespace {

constexpr std::uint16_t POWER_MODE = 0x0200;
constexpr std::uint16_t IDLE_MODE = 0x0201;
constexpr std::uint16_t PATTERN_START_STOP = 0x1A24;
constexpr std::uint8_t STOP = 0;
constexpr std::uint8_t PAUSE = 1;
constexpr std::uint8_t START = 2;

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

void BoardRecord::note_write(std::uint16_t opcode, std::span<const std::uint8_t> data) {
  std::unique_lock lock(mutex_);
  pending_opcode_ = opcode;
  pending_value_ = data.empty() ? 0 : data[0];
  pending_judged_ = false;
  if (opcode == PATTERN_START_STOP && !data.empty()) {
    switch (data[0]) {
      case START:
        // Whatever its reply says, a Start that left may have started the sequence.
        state_.last_command = Command::START;
        state_.sequencer = Sequencer::RUNNING;
        stop_lag_ = false;
        break;
      case PAUSE:
        state_.last_command = Command::PAUSE;
        break;
      case STOP:
        state_.last_command = Command::STOP;
        break;
      default:
        return;
    }
    changed_locked(lock);
  } else if (opcode == POWER_MODE && !data.empty()) {
    // Standby is sent only after a confirmed Stop, and the board then takes nothing but Normal;
    // Normal brings it back with the sequencer stopped.
    const bool standby = data[0] == 1;
    state_.power = standby ? Power::STANDBY : Power::NORMAL;
    if (state_.sequencer != Sequencer::STOPPED) stopped_locked();
    changed_locked(lock);
  }
}

void BoardRecord::note_error_code(int code) {
  std::unique_lock lock(mutex_);
  if (std::exchange(pending_judged_, true)) return;
  if (code != 0) return;  // refused: what it was to change stays as it was
  if (pending_opcode_ == PATTERN_START_STOP) {
    if (pending_value_ == STOP) {
      stopped_locked();
      stop_lag_ = true;
    } else if (pending_value_ == PAUSE) {
      state_.sequencer = Sequencer::PAUSED;
    } else {
      return;
    }
    changed_locked(lock);
  } else if (pending_opcode_ == IDLE_MODE) {
    state_.power = (pending_value_ & 1) ? Power::IDLE : Power::NORMAL;
    changed_locked(lock);
  }
}

void BoardRecord::note_main_status(bool sequencer_running) {
  std::unique_lock lock(mutex_);
  const State before = state_;
  if (sequencer_running) {
    // A paused board keeps its pause; a read right after our confirmed Stop still lags behind it.
    if (state_.sequencer == Sequencer::PAUSED) return;
    if (state_.sequencer == Sequencer::STOPPED && stop_lag_) return;
    state_.sequencer = Sequencer::RUNNING;
  } else {
    stop_lag_ = false;
    // The main status cannot tell a pause from a stop: a confirmed Pause stands.
    if (state_.sequencer == Sequencer::PAUSED || state_.sequencer == Sequencer::STOPPED) return;
    stopped_locked();
  }
  if (state_.sequencer != before.sequencer) changed_locked(lock);
}

void BoardRecord::note_display_mode(bool video) {
  std::unique_lock lock(mutex_);
  // No pattern sequence runs in Video mode.
  if (!video || state_.sequencer == Sequencer::STOPPED) return;
  stopped_locked();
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
  changed_locked(lock);
}

void BoardRecord::note_link(bool up, const void* client) {
  std::unique_lock lock(mutex_);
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
