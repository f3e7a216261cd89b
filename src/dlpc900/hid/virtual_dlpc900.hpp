#pragma once
// A DLPC900 that lives in the process, at the level of HID reports.
//
// It enumerates like the real board (vendor 0x0451, product 0xC900, control interface 0), takes
// 65-byte output reports, reassembles multi-report commands by their length field, runs one
// handler per opcode against its state, and answers reads on its own thread with the read's
// sequence number and as many continuation reports as the reply needs. Writes get no reply; a
// rejected command leaves its error code and description for 0x0100 and 0x0101 to read, the way
// the board does. Faults can be injected so that every failure path of the transport can be driven
// on purpose.
//
// Select it in place of hidapi with QUORVEL_VIRTUAL_DLPC900=1 (see hid::default_provider).
//
// Adding a command: write a handler `void(VirtualCommandContext&)`, register it with `on_command`
// (or `add_register` for a plain write/read-back value), and keep any state it needs in `State`
// or in an object of its own (see VirtualDisplayCommands); add its installer to shared_instance().
// Handlers run with the controller's lock held: they must not call back into the controller.
//
// Lock order, for the controller and every extension installed on it (display commands, image
// memory, flash commands, sequencer status, sequence player, task support), one order for all:
//   1. the controller's mutex_, held while any handler runs;
//   2. then at most one wrapping extension's own lock (sequencer status, sequence player, task
//      support). A wrapper never holds its lock while the handler it wraps runs, so wrappers
//      installed in any order around one opcode never nest;
//   3. then the display commands', image memory's or flash commands' lock, which are leaves;
//   4. the reply queue's lock (Delivery::mutex) is taken last, under the controller's mutex_ only.
// Reports are handed to the host with none of them held.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dlpc900/hid/hid_device.hpp"

namespace dlpc900::hid {

// One complete command as the controller received it.
struct VirtualCommand {
  std::uint8_t flags = 0;
  std::uint8_t sequence = 0;
  std::uint16_t opcode = 0;
  std::vector<std::uint8_t> data;
  // The host asked for a reply (read bit 0x80 set).
  bool is_read() const { return (flags & 0x80) != 0; }
};

// Faults applied to the next reply, one per injected fault, in the order injected.
enum class ReplyFault {
  DROP,             // no reply at all
  STALE_SEQUENCE,   // a first report of an earlier read (sequence - 1) comes before the reply
  WRONG_SEQUENCE,   // the reply carries another sequence number (and nothing else follows)
  WRONG_REPORT_ID,  // the first reply report has report id 0x01
  ERROR_FLAG,       // flags 0xE0: the protocol-error bit is set
  OVERLONG_LENGTH,  // the reply declares 513 data bytes
  DUPLICATE,        // the reply is sent twice
};

class VirtualDlpc900;

// The controller's state. Handlers read and change it; tests look at it through `state()`.
struct VirtualDlpc900State {
  // Identity (0x0205, 0x0206).
  std::uint8_t version_major = 6;
  std::uint8_t version_minor = 2;
  std::uint16_t version_patch = 0;
  std::uint8_t firmware_type = 1;  // DLP6500
  std::string firmware_tag = "DLP6500 virtual";
  // Status registers (0x1A0A hardware, 0x1A0B system, 0x1A0C main).
  std::uint8_t hardware_status = 0x01;  // init_ok
  std::uint8_t system_status = 0x01;    // memory_test_passed
  std::uint8_t main_status = 0x00;
  // Error register. A refused command sets the code and description; reading 0x0100 clears the
  // code. A handler whose accepted write reports success sets it to 0 itself (the display
  // commands do, so that a sequence that begins with a refused Pattern Stop still checks clean).
  std::uint8_t error_code = 0;
  std::string error_description = "No error";
  // Plain write/read-back values by opcode (see add_register).
  std::map<std::uint16_t, std::vector<std::uint8_t>> registers;
};

// What a handler sees and does for one command.
class VirtualCommandContext {
 public:
  VirtualCommandContext(VirtualDlpc900State& state, const VirtualCommand& command)
      : state_(state), command_(command) {}

  const VirtualCommand& command() const { return command_; }
  // Reply data of a read (the controller frames it). Leave empty for a write.
  std::vector<std::uint8_t>& reply() { return reply_; }
  // Refuses the command: the error code and description are kept for 0x0100/0x0101. An empty
  // description takes the controller's text for the code. A refused read is answered with the
  // protocol-error flag and no data.
  void reject(std::uint8_t code, std::string description = {});
  bool rejected() const { return rejected_; }
  // The reply of this read suffers `fault` (before any fault injected on the controller).
  void fault_reply(ReplyFault fault) { reply_fault_ = fault; }
  // The cable is pulled once this command has run: any reply is lost and the board is unplugged.
  void unplug_after() { unplug_ = true; }

  // The controller's state, under its lock for the duration of the handler.
  VirtualDlpc900State& state() { return state_; }

 private:
  friend class VirtualDlpc900;
  VirtualDlpc900State& state_;
  const VirtualCommand& command_;
  std::vector<std::uint8_t> reply_;
  bool rejected_ = false;
  std::uint8_t code_ = 0;
  std::string description_;
  std::optional<ReplyFault> reply_fault_;
  bool unplug_ = false;
};

using VirtualCommandHandler = std::function<void(VirtualCommandContext&)>;

class VirtualDlpc900 : public HidProvider, public std::enable_shared_from_this<VirtualDlpc900> {
 public:
  // Error codes of the controller (0x0100).
  static constexpr std::uint8_t ERROR_NONE = 0;
  static constexpr std::uint8_t ERROR_INVALID_COMMAND = 3;
  static constexpr std::uint8_t ERROR_NOT_ALLOWED = 5;
  static constexpr std::uint8_t ERROR_INVALID_PARAMETER = 6;

  using State = VirtualDlpc900State;

  struct Options {
    std::vector<int> interfaces{0};  // USB interface numbers the board exposes; 0 is control
    std::string serial_number = "VIRTUAL0001";
    // The newest commands the log keeps. Tests read every command of what they exercise; the
    // board the program talks to keeps a few thousand, or a long session of runs would keep
    // every image piece it ever sent.
    std::size_t command_log_limit = std::numeric_limits<std::size_t>::max();
  };

  static std::shared_ptr<VirtualDlpc900> create() { return create(Options{}); }
  static std::shared_ptr<VirtualDlpc900> create(Options options);
  // The instance that QUORVEL_VIRTUAL_DLPC900=1 selects, made on first use with every command
  // family installed (create() gives the bare board: tests install what they exercise). Its log
  // keeps the newest kSharedCommandLogLimit commands.
  static std::shared_ptr<VirtualDlpc900> shared_instance();
  static constexpr std::size_t kSharedCommandLogLimit = 4096;

  ~VirtualDlpc900() override;
  VirtualDlpc900(const VirtualDlpc900&) = delete;
  VirtualDlpc900& operator=(const VirtualDlpc900&) = delete;

  // HidProvider: the board's interfaces (none while unplugged or for other ids).
  std::vector<std::shared_ptr<HidDevice>> enumerate(std::uint16_t vendor_id,
                                                    std::uint16_t product_id) override;

  // Command handlers. A later registration for the same opcode replaces the earlier one.
  void on_command(std::uint16_t opcode, VirtualCommandHandler handler);
  // The handler now registered for `opcode` (empty when none), so that an extension can wrap it.
  VirtualCommandHandler command_handler(std::uint16_t opcode) const;
  // A value that writes store (at least min_write_bytes, else ERROR_INVALID_PARAMETER) and reads
  // return; `initial` is what a read gives before any write.
  void add_register(std::uint16_t opcode, std::vector<std::uint8_t> initial,
                    std::size_t min_write_bytes = 1);

  // A copy of the state, or a change made under the controller's lock.
  State state() const;
  void update_state(const std::function<void(State&)>& change);

  // Every complete command received on the control interface, in order (the newest
  // Options::command_log_limit of them).
  std::vector<VirtualCommand> command_log() const;
  void clear_command_log();

  // Faults.
  void inject_reply_fault(ReplyFault fault);
  // The next command with this opcode is refused with `code` (after its handler ran).
  void inject_error_after(std::uint16_t opcode, std::uint8_t code, std::string description = {});
  // Refuse every open while set (an interface held by another program).
  void set_open_failure(bool enabled);
  // The next output report fails to leave the host (a USB write error); the link stays up.
  void fail_next_write();
  // Unplugging: open handles go inactive, writes fail, pending replies are lost and enumeration
  // finds nothing. Replugging makes the board visible again; old handles stay dead.
  void unplug();
  void replug();
  bool plugged_in() const;

  // The controller's text for an error code.
  static std::string error_text(std::uint8_t code);

 private:
  class Handle;
  struct Delivery;
  friend class Handle;

  explicit VirtualDlpc900(Options options);
  void install_builtin_handlers();
  void start();

  // Called by a handle on the sending thread.
  void receive(int interface_number, std::span<const std::uint8_t> report);
  void execute_locked(const VirtualCommand& command);
  void unplug_locked();
  // Handle side: whether this output report is the one that fails to leave.
  bool take_write_failure();
  void queue_reply_locked(const VirtualCommand& command, std::uint8_t flags,
                          const std::vector<std::uint8_t>& data);
  std::vector<std::array<std::uint8_t, REPORT_BYTES>> frame_reply(
      std::uint8_t flags, std::uint8_t sequence, std::uint16_t declared_length,
      const std::vector<std::uint8_t>& data) const;
  void open_handle(Handle& handle);
  std::uint64_t generation() const;

  const Options options_;

  mutable std::mutex mutex_;  // guards everything below but delivery_ and delivery_thread_
  State state_;
  std::map<std::uint16_t, VirtualCommandHandler> handlers_;
  std::deque<VirtualCommand> log_;
  std::deque<ReplyFault> reply_faults_;
  struct ErrorAfter {
    std::uint16_t opcode;
    std::uint8_t code;
    std::string description;
  };
  std::vector<ErrorAfter> errors_after_;
  bool open_failure_ = false;
  bool fail_next_write_ = false;
  bool unplugged_ = false;
  std::uint64_t generation_ = 1;  // bumped by unplug; handles of older generations are dead
  std::optional<VirtualCommand> partial_;  // a command still waiting for continuation reports
  std::size_t partial_missing_ = 0;
  // The reply thread and its queue live apart from the model, so that the thread outlives the
  // controller when the controller's last owner lets go of it on that very thread.
  std::shared_ptr<Delivery> delivery_;
  std::thread delivery_thread_;
};

}  // namespace dlpc900::hid
