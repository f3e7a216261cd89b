#pragma once
// What the board has been told and has confirmed about its pattern sequencer and power, kept by
// the client that talks to it: every Pattern Start, Pause and Stop that left for the board, the
// error-code read that confirmed or refused it, every read-back of the sequencer (main status,
// display mode) and of the power modes, and whether a link to the board exists.
//
// The record outlives a client: a board whose USB link drops plays on, and the client made on
// reconnect writes into the same record. It errs towards light: a Start counts as running from
// the moment it leaves (whatever its reply), a Stop counts only once the board confirmed it or a
// read-back found the sequencer stopped, and a lost link or a failed read changes nothing.
//
// Threads: the device worker writes (through the client); any thread reads a copy. The listener
// runs on the writing thread, with no lock held.

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

namespace dlpc900 {

class BoardRecord {
 public:
  enum class Sequencer {
    UNKNOWN,  // nothing read or confirmed yet
    STOPPED,  // a confirmed Stop, or a read-back found it stopped
    RUNNING,  // a Start may have reached the board, or a read-back found it running
    PAUSED,   // a confirmed Pause: the board holds its current pattern
  };
  enum class Power { NORMAL, IDLE, STANDBY };
  // The last Pattern Start, Pause or Stop that left for the board, confirmed or not.
  enum class Command { NONE, START, PAUSE, STOP };

  struct State {
    Sequencer sequencer = Sequencer::UNKNOWN;
    Power power = Power::NORMAL;
    Command last_command = Command::NONE;
    // A Flash image was loaded for display (which the board shows with the sequencer stopped),
    // and no confirmed Stop, Start, mode read or power change ended it.
    bool image_shown = false;
    // A client holds a live link to the board.
    bool link = false;
    // Bumped by every change.
    std::uint64_t serial = 0;
    // Host monotonic time (ns) at which the board was last found stopped (confirmed Stop,
    // read-back, Idle or Standby); 0 before that.
    std::int64_t stopped_ns = 0;
    // Host monotonic time (ns) at which the last Pattern Start left for the board; 0 before any.
    // The board counts a run's frames from here, not from anything the host did before it.
    std::int64_t start_sent_ns = 0;
    // Set by a confirmed Pause: the least time (ns) the board can have played since the Start
    // before it, from the read that confirmed that Start to the moment the Pause left (0 when no
    // read confirmed it). The host's clock places the Pause no earlier than the board did; this
    // bounds it from the other side.
    std::int64_t paused_after_at_least_ns = 0;

    // The board may show a pattern: not in Idle or Standby, and its sequencer not known to be
    // stopped. A paused board holds its pattern.
    bool may_be_projecting() const {
      return power == Power::NORMAL && (sequencer != Sequencer::STOPPED || image_shown);
    }
    // The sequencer plays no frames: stopped, paused, or the board in Idle or Standby.
    bool sequence_halted() const {
      return power != Power::NORMAL || sequencer == Sequencer::STOPPED ||
             sequencer == Sequencer::PAUSED;
    }
    // A Start now carries on a paused sequence: the last command the board got was a Pause it
    // confirmed. Any Stop since, from any path, makes it a fresh start from the first row.
    bool start_resumes() const {
      return power == Power::NORMAL && sequencer == Sequencer::PAUSED &&
             last_command == Command::PAUSE;
    }
  };

  using Clock = std::function<std::int64_t()>;
  // `clock` gives host monotonic ns (default: the steady clock).
  explicit BoardRecord(Clock clock = {});
  BoardRecord(const BoardRecord&) = delete;
  BoardRecord& operator=(const BoardRecord&) = delete;

  State state() const;
  // Called after every change, on the thread that made it; set it before the record is used.
  void set_listener(std::function<void(const State&)> listener);

  // ---- The client's side (device worker) ----
  // A write is about to leave for the board.
  void note_write(std::uint16_t opcode, std::span<const std::uint8_t> data);
  // The board's error code was read: it judges the write that left last, if no read judged it.
  void note_error_code(int code);
  void note_main_status(bool sequencer_running);
  // `changed`: the mode read differs from the one the client read last, with no mode or power
  // write between: someone else switched it, which the board does only with the sequencer stopped.
  void note_display_mode(bool video, bool changed = false);
  // A new job begins on the client: a read from here on no longer lags behind a Stop of the job
  // before.
  void note_job_start();
  void note_power_mode(bool standby);
  void note_idle_mode(bool idle);
  // `client` names the client whose link this is: a client let go after another took its place
  // does not take that client's link down.
  void note_link(bool up, const void* client);

 private:
  void changed_locked(std::unique_lock<std::mutex>& lock);
  void stopped_locked();

  const Clock clock_;
  mutable std::mutex mutex_;  // guards every field below
  State state_;
  std::function<void(const State&)> listener_;
  // The last write and whether an error read has judged it.
  std::uint16_t pending_opcode_ = 0;
  std::uint8_t pending_value_ = 0;
  bool pending_judged_ = true;
  // The board confirmed our Stop within the job still running, and no Start came since: a
  // main-status read that still shows the sequencer running lags behind the Stop (the board takes
  // a few reads to show it) and is not a new start.
  bool stop_lag_ = false;
  const void* link_owner_ = nullptr;
  // When a read confirmed the last Start (0: none did), and when the last Pause left.
  std::int64_t start_confirmed_ns_ = 0;
  std::int64_t pause_sent_ns_ = 0;
};

}  // namespace dlpc900
