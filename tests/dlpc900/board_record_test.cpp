// The record a client keeps of what reached the board, driven by the real device tasks on a
// virtual DLPC900: a Stop counts only once confirmed, a Start as soon as it left, a lost link or a
// failed read changes nothing, and only a confirmed Pause with no Stop after it makes a resume.

#include "dlpc900/board_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dlpc900/hardware/device_tasks.hpp"
#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_dlpc900.hpp"
#include "dlpc900/hid/virtual_sequencer_status.hpp"
#include "dlpc900/hid/virtual_task_support.hpp"
#include "dlpc900/transport.hpp"
#include "hang_timeout.hpp"

namespace dlpc900 {
namespace {

using hid::VirtualDisplayCommands;
using hid::VirtualDlpc900;
using Seq = BoardRecord::Sequencer;
using Cmd = BoardRecord::Command;
using Power = BoardRecord::Power;

namespace board_record_test {

struct Board {
  Board() {
    board->update_state([](VirtualDlpc900::State& s) { s.hardware_status = 0x01; });
    display->update_state([](VirtualDisplayCommands::State& s) { s.display_mode = 3; });
  }
  std::shared_ptr<DLPC900> connect() {
    auto client =
        std::make_shared<DLPC900>(DLPC900::Options{.hid = board, .read_timeout_s = read_timeout_s});
    client->attach_board_record(record);
    client->connect();
    return client;
  }
  std::shared_ptr<VirtualDlpc900> board = VirtualDlpc900::create();
  std::shared_ptr<VirtualDisplayCommands> display = VirtualDisplayCommands::install(*board);
  std::shared_ptr<hid::VirtualSequencerStatus> status =
      hid::VirtualSequencerStatus::install(*board, display);
  double now_s = 0.0;
  std::shared_ptr<hid::VirtualTaskSupport> power =
      hid::VirtualTaskSupport::install(*board, display, [this] { return now_s; });
  std::shared_ptr<BoardRecord> record = std::make_shared<BoardRecord>();
  double read_timeout_s = testing::kHangTimeoutS;
};

void ignore_failure(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

}  // namespace board_record_test

using board_record_test::Board;
using board_record_test::ignore_failure;

struct Step {
  std::string name;
  std::function<void(Board&, DLPC900&)> act;
  Seq sequencer;
  Cmd last;
  bool projecting;
  bool resumes;
};

void start(Board&, DLPC900& c) { hardware::run_pattern_control_checked(c, "start"); }
void pause(Board&, DLPC900& c) { hardware::run_pattern_control_checked(c, "pause"); }
void stop(Board&, DLPC900& c) { hardware::stop_pattern_checked(c); }
void refused_stop(Board& b, DLPC900& c) {
  b.board->inject_error_after(0x1A24, 11);
  ignore_failure([&] { hardware::stop_pattern_checked(c); });
}
void status_read(Board&, DLPC900& c) { (void)c.get_main_status(); }

TEST(BoardRecordTest, FollowsWhatTheBoardConfirmedStepByStep) {
  const std::vector<std::vector<Step>> tables = {
      {
          {"start", start, Seq::RUNNING, Cmd::START, true, false},
          {"pause", pause, Seq::PAUSED, Cmd::PAUSE, true, true},
          {"status read while paused", status_read, Seq::PAUSED, Cmd::PAUSE, true, true},
          {"resume", start, Seq::RUNNING, Cmd::START, true, false},
          {"stop", stop, Seq::STOPPED, Cmd::STOP, false, false},
          // The board still shows the sequencer running for a read after a Stop.
          {"lagging read", status_read, Seq::STOPPED, Cmd::STOP, false, false},
      },
      {
          {"start", start, Seq::RUNNING, Cmd::START, true, false},
          {"refused stop", refused_stop, Seq::RUNNING, Cmd::STOP, true, false},
          {"stop", stop, Seq::STOPPED, Cmd::STOP, false, false},
      },
      {
          {"start", start, Seq::RUNNING, Cmd::START, true, false},
          {"pause", pause, Seq::PAUSED, Cmd::PAUSE, true, true},
          // A LUT set up while paused is another sequence: the next Start begins it afresh.
          {"LUT entry defined while paused",
           [](Board&, DLPC900& c) {
             const std::uint8_t row[] = {0, 0, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0};
             c.write_command_checked(0x1A34, row, "lut_entry");
           },
           Seq::STOPPED, Cmd::PAUSE, false, false},
      },
      {
          {"start", start, Seq::RUNNING, Cmd::START, true, false},
          {"pause", pause, Seq::PAUSED, Cmd::PAUSE, true, true},
          // The refused Stop may have reached the board: no resume, and still maybe projecting.
          {"refused stop while paused", refused_stop, Seq::PAUSED, Cmd::STOP, true, false},
      },
      {
          // A refused Start may still have started the sequence.
          {"refused start",
           [](Board& b, DLPC900& c) {
             b.board->inject_error_after(0x1A24, 11);
             ignore_failure([&] { hardware::run_pattern_control_checked(c, "start"); });
           },
           Seq::RUNNING, Cmd::START, true, false},
          // A read-back that finds the sequencer stopped is a fact.
          {"stopped by the board",
           [](Board& b, DLPC900& c) {
             b.display->update_state([](VirtualDisplayCommands::State& s) {
               s.sequencer = VirtualDisplayCommands::Sequencer::STOPPED;
             });
             b.board->update_state([](VirtualDlpc900::State& s) { s.main_status = 0; });
             (void)c.get_main_status();
             (void)c.get_main_status();
           },
           Seq::STOPPED, Cmd::START, false, false},
      },
  };
  for (const auto& table : tables) {
    Board b;
    auto client = b.connect();
    for (const Step& step : table) {
      SCOPED_TRACE(step.name);
      step.act(b, *client);
      const BoardRecord::State s = b.record->state();
      EXPECT_EQ(s.sequencer, step.sequencer);
      EXPECT_EQ(s.last_command, step.last);
      EXPECT_EQ(s.may_be_projecting(), step.projecting);
      EXPECT_EQ(s.start_resumes(), step.resumes);
    }
  }
}

// A lost link, a reply with the error flag and a reply that never comes change nothing: the board
// plays on. The client made after replugging writes into the same record, and its first read says
// where the board is; the old client, let go late, does not take the new link down.
TEST(BoardRecordTest, ALostLinkOrFailedReadLeavesTheBoardAsLastKnown) {
  Board b;
  auto client = b.connect();
  hardware::run_pattern_control_checked(*client, "start");
  ASSERT_TRUE(b.record->state().link);

  b.board->inject_reply_fault(hid::ReplyFault::ERROR_FLAG);
  ignore_failure([&] { (void)client->get_main_status(); });
  EXPECT_EQ(b.record->state().sequencer, Seq::RUNNING);

  b.board->unplug();
  ignore_failure([&] { hardware::collect_device_snapshot(client); });
  EXPECT_FALSE(b.record->state().link);
  EXPECT_EQ(b.record->state().sequencer, Seq::RUNNING);
  EXPECT_TRUE(b.record->state().may_be_projecting());

  b.board->replug();
  auto replugged = b.connect();
  EXPECT_TRUE(b.record->state().link);
  client.reset();
  EXPECT_TRUE(b.record->state().link);
  (void)replugged->get_main_status();
  EXPECT_EQ(b.record->state().sequencer, Seq::RUNNING);
}

// Idle and Standby halt the sequence and show no pattern; Video mode runs no sequence.
TEST(BoardRecordTest, IdleStandbyAndVideoHaltTheSequence) {
  {
    Board b;
    auto client = b.connect();
    hardware::run_pattern_control_checked(*client, "start");
    hardware::enter_idle_checked(*client);
    EXPECT_EQ(b.record->state().power, Power::IDLE);
    EXPECT_FALSE(b.record->state().may_be_projecting());
    EXPECT_TRUE(b.record->state().sequence_halted());
    hardware::exit_idle_checked(*client);
    EXPECT_EQ(b.record->state().power, Power::NORMAL);
    EXPECT_FALSE(b.record->state().may_be_projecting());
  }
  {
    Board b;
    auto client = b.connect();
    hardware::run_pattern_control_checked(*client, "start");
    hardware::enter_standby_checked(*client);
    EXPECT_EQ(b.record->state().power, Power::STANDBY);
    EXPECT_FALSE(b.record->state().may_be_projecting());
    EXPECT_GT(b.record->state().stopped_ns, 0);
  }
  {
    Board b;
    auto client = b.connect();
    hardware::run_pattern_control_checked(*client, "start");
    b.display->update_state([](VirtualDisplayCommands::State& s) {
      s.display_mode = 0;
      s.sequencer = VirtualDisplayCommands::Sequencer::STOPPED;
    });
    // The Stop is refused in Video mode, where nothing runs.
    EXPECT_FALSE(hardware::stop_pattern_checked(*client).has_value());
    EXPECT_EQ(b.record->state().sequencer, Seq::STOPPED);
  }
}

// A confirmed Pause bounds from below how long the board played since its Start: from the read
// that confirmed the Start to the moment the Pause left. A Start the board refused leaves no bound.
TEST(BoardRecordTest, APauseBoundsHowLongTheBoardPlayedSinceItsStart) {
  Board b;
  std::int64_t clock_ns = 1'000'000'000;
  b.record = std::make_shared<BoardRecord>([&] { return clock_ns; });
  auto client = b.connect();
  start(b, *client);
  clock_ns += 30'000'000;
  pause(b, *client);
  EXPECT_EQ(b.record->state().sequencer, Seq::PAUSED);
  EXPECT_EQ(b.record->state().paused_after_at_least_ns, 30'000'000);
  // The resume is a Start of its own: its bound counts from its confirmation.
  start(b, *client);
  clock_ns += 5'000'000;
  pause(b, *client);
  EXPECT_EQ(b.record->state().paused_after_at_least_ns, 5'000'000);
  b.board->inject_error_after(0x1A24, 11);
  ignore_failure([&] { start(b, *client); });
  clock_ns += 20'000'000;
  pause(b, *client);
  EXPECT_EQ(b.record->state().sequencer, Seq::PAUSED);
  EXPECT_EQ(b.record->state().paused_after_at_least_ns, 0);
}

// A Stop is judged only by the error read made right after it by the client that sent it, over the
// link it was sent on. The board refuses every Stop here and plays on; its error register reads 0
// when the row asks (a reconnect, a read of another client). Whatever error read comes later, the
// record still says the board may project.
TEST(BoardRecordTest, AStopIsJudgedOnlyByTheErrorReadRightAfterItOnItsOwnLink) {
  const auto clear_register = [](Board& b) {
    b.board->update_state([](VirtualDlpc900::State& s) { s.error_code = 0; });
  };
  struct Row {
    const char* name;
    // Sends the Stop through the first client and ends with an error read that returns 0.
    std::function<void(Board&, std::shared_ptr<DLPC900>&)> act;
  };
  const Row rows[] = {
      {"the write failed to leave; the same client reads next",
       [](Board& b, std::shared_ptr<DLPC900>& c) {
         b.board->fail_next_write();
         ignore_failure([&] { hardware::stop_pattern_checked(*c); });
         EXPECT_EQ(c->get_error_code(), 0);
       }},
      {"the error reply was flagged; the same client reads again",
       [&](Board& b, std::shared_ptr<DLPC900>& c) {
         b.board->inject_reply_fault(hid::ReplyFault::ERROR_FLAG);
         ignore_failure([&] { hardware::stop_pattern_checked(*c); });
         clear_register(b);
         EXPECT_EQ(c->get_error_code(), 0);
       }},
      {"the error reply was lost; the replugged board is read",
       [&](Board& b, std::shared_ptr<DLPC900>& c) {
         b.status->drop_reply(0x0100, 1);
         ignore_failure([&] { hardware::stop_pattern_checked(*c); });
         clear_register(b);
         c = b.connect();
         EXPECT_EQ(c->get_error_code(), 0);
       }},
      {"the link dropped before the error read; the same client reconnects",
       [&](Board& b, std::shared_ptr<DLPC900>& c) {
         c->pattern_stop();
         c->disconnect();
         c->connect();
         clear_register(b);
         EXPECT_EQ(c->get_error_code(), 0);
       }},
      {"another client reads the register",
       [&](Board& b, std::shared_ptr<DLPC900>& c) {
         c->pattern_stop();
         auto other = b.connect();
         clear_register(b);
         EXPECT_EQ(other->get_error_code(), 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Board b;
    b.read_timeout_s = 1.0;
    const hid::VirtualCommandHandler start_stop = b.board->command_handler(0x1A24);
    b.board->on_command(0x1A24, [start_stop](hid::VirtualCommandContext& ctx) {
      const auto& data = ctx.command().data;
      if (!ctx.command().is_read() && !data.empty() && data[0] == 0) {
        ctx.reject(11);
        return;
      }
      start_stop(ctx);
    });
    auto client = b.connect();
    start(b, *client);
    row.act(b, client);
    const BoardRecord::State s = b.record->state();
    EXPECT_EQ(s.sequencer, Seq::RUNNING);
    EXPECT_TRUE(s.may_be_projecting());
    EXPECT_EQ(b.display->state().sequencer, VirtualDisplayCommands::Sequencer::RUNNING);
  }
}

}  // namespace
}  // namespace dlpc900
