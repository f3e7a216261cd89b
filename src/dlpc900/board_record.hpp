#pragma once
// What the board has been told and has confirmed about its pattern sequencer and power, kept by
// the client that talks to it: every Pattern Start, Pause and Stop that left for the board, the
// error-code read that confirmed or refused it, every read-back of the sequencer (main status,
// display mode) and of the power modes, and whether a link to the board exists.
//
// The record outlives a client: a board whose USB link drops plays on, and the client made on
// reconnect writes into the same record. It errs towards light: a Start counts as running from
// the moment it leaves (whatever its reply), a Stop or Pause counts only once the error read made
// right after it, by the client that sent it, returned 0, or a read-back found the sequencer
// stopped, and a lost link or a failed read changes nothing. A write is judged by that one read
// only: a write that failed to leave, one whose error read failed or got no reply, and one sent
// by a client whose link has gone since are never judged by a later read, nor is any write by
// another client's read (after a reconnect the register reads 0 whatever happened to it).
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
  // What made the last change of the sequencer or the power mode.
  enum class Cause {
    NONE,
    START,      // a Start left
    PAUSE,      // a Pause was confirmed
    STOP,       // a Stop was confirmed
    READ_BACK,  // a main-status or display-mode read
    SETUP,      // a sequence set up while paused ended the pause
    POWER,      // Idle, Standby or Normal
  };

  struct State {
    Sequencer sequencer = Sequencer::UNKNOWN;
    Power power = Power::NORMAL;
    Command last_command = Command::NONE;
    Cause cause = Cause::NONE;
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
  // `client` names the client that talks to the board: only its own error read judges its write.
  // A write is about to leave for the board.
  void note_write(std::uint16_t opcode, std::span<const std::uint8_t> data,
                  const void* client = nullptr);
  // What `client` wrote last can no longer be judged: the write failed to leave, or its error
  // read failed.
  void note_unjudged(const void* client = nullptr);
  // The board's error code was read by `client`: it judges the write that client sent right
  // before, if nothing came between.
  void note_error_code(int code, const void* client = nullptr);
  void note_main_status(bool sequencer_running);
  // `changed`: the mode read differs from the one the client read last, with no mode or power
  // write between: someone else switched it, which the board does only with the sequencer stopped.
  void note_display_mode(bool video, bool changed = false);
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
  // The last write, the client that sent it, and whether it is still open to its error read.
  std::uint16_t pending_opcode_ = 0;
  std::uint8_t pending_value_ = 0;
  const void* pending_client_ = nullptr;
  bool pending_judged_ = true;
  // The board confirmed our Stop of a sequence that may have been running, and no Start came
  // since, nor a read that found it stopped: the next main-status read that still shows the
  // sequencer running lags behind the Stop (the board takes a read to show it), whichever job
  // makes it (the Stop's own read-back, or the status read after a job that stopped the sequence
  // without one), and is not a new start. A board that reads running after it is believed.
  bool stop_lag_ = false;
  const void* link_owner_ = nullptr;
  // When a read confirmed the last Start (0: none did), and when the last Pause left.
  std::int64_t start_confirmed_ns_ = 0;
  std::int64_t pause_sent_ns_ = 0;
};

}  // namespace dlpc900
