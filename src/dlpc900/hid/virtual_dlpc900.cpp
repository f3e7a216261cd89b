/*
 * Simulates the board's HID link from an output report to the input reports that answer it. A
 * Handle passes a report to the controller on the sending thread, where the pieces of a command
 * are joined, its handler runs against the shared state, and a read's reply is framed and queued.
 * A separate delivery thread empties that queue into the handlers of open control-interface
 * handles, holding neither the queue's nor the controller's lock. Handles own the controller and
 * the queue holds handles only weakly, so dropping the last handle can destroy the controller on
 * the delivery thread itself. A generation number, stamped on a handle when it opens and raised by
 * unplugging, tells live handles from dead ones.
 */
#include "dlpc900/hid/virtual_dlpc900.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_dlpc900_upload.hpp"
#include "dlpc900/hid/virtual_flash_commands.hpp"
#include "dlpc900/hid/virtual_sequence_player.hpp"
#include "dlpc900/hid/virtual_sequencer_status.hpp"
#include "dlpc900/hid/virtual_task_support.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/thread_name.hpp"

namespace dlpc900::hid {

namespace {

constexpr std::uint16_t VENDOR = 0x0451;
constexpr std::uint16_t PRODUCT = 0xC900;
// Together with ERROR_FLAG this gives 0xE0, the flags of a refused read.
constexpr std::uint8_t REPLY_FLAGS = 0xC0;
constexpr std::uint8_t ERROR_FLAG = 0x20;
// Report id, flags, sequence and a two-byte length come before the data of a first reply report.
constexpr std::size_t FIRST_REPLY_DATA = REPORT_BYTES - 5;    // 60
constexpr std::size_t CONTINUATION_DATA = REPORT_BYTES - 1;   // 64
// A command also carries its two-byte opcode in the first report, so it has two data bytes fewer
// than a reply.
constexpr std::size_t FIRST_COMMAND_DATA = REPORT_BYTES - 7;  // 58

}  // namespace

// The queue of input reports on their way to the host, and the thread that hands them over.
struct VirtualDlpc900::Delivery {
  std::mutex mutex;  // guards outbox, handles and stop
  std::condition_variable ready;
  std::deque<std::array<std::uint8_t, REPORT_BYTES>> outbox;
  // Weak, because a strong reference here would form a cycle: controller, queue, handle,
  // controller.
  std::vector<std::weak_ptr<Handle>> handles;  // open handles of the control interface
  bool stop = false;
  // Atomic because close() reads it without taking the queue's mutex.
  std::atomic<std::thread::id> thread_id{};

  void push(const std::array<std::uint8_t, REPORT_BYTES>& report) {
    std::lock_guard lock(mutex);
    outbox.push_back(report);
    ready.notify_all();
  }
  void run();
};

// One opened (or openable) interface of the virtual board.
class VirtualDlpc900::Handle final : public HidDevice, public std::enable_shared_from_this<Handle> {
 public:
  // The handle starts closed; the shared pointer keeps the controller alive as long as the handle
  // exists.
  Handle(std::shared_ptr<VirtualDlpc900> controller, HidDeviceInfo info)
      : controller_(std::move(controller)), info_(std::move(info)) {}
  ~Handle() override { close(); }

  const HidDeviceInfo& info() const override { return info_; }

  void open() override { controller_->open_handle(*this); }

  // Blocks while the current handler runs. It must not be called from inside that handler, which
  // runs with this non-recursive mutex held.
  void set_raw_data_handler(InputReportHandler handler) override {
    std::lock_guard lock(handler_mutex_);
    handler_ = std::move(handler);
  }

  void send_output_report(std::span<const std::uint8_t> report) override {
    // The generation is copied out so that mutex_ is released before calling the controller.
    // open_handle takes the controller's lock first and this one second, so nesting them the other
    // way round here could deadlock.
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      if (!open_) throw HidError("HID device " + info_.path + " is not open");
      generation = generation_;
    }
    // receive() indexes the report without checking its size and relies on this test.
    if (report.size() != REPORT_BYTES)
      throw HidError(support::format("HID output report must be %d bytes, got %d", REPORT_BYTES,
                                     report.size()));
    // Both tests are needed. A handle opened at generation 1 is dead after an unplug raises it to
    // 2, even though plugged_in() is true again after a replug.
    if (generation != controller_->generation() || !controller_->plugged_in())
      throw HidError("HID write to " + info_.path + " failed: device disconnected", ENODEV);
    // Asked last, so that a write refused for another reason does not use up the injected failure.
    if (controller_->take_write_failure())
      throw HidError("HID write to " + info_.path + " failed: Input/output error", EIO);
    controller_->receive(info_.interface_number, report);
  }

  bool is_active() const override {
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      if (!open_) return false;
      generation = generation_;
    }
    return generation == controller_->generation() && controller_->plugged_in();
  }

  // Once this returns from the call that closed the handle, on a thread other than the delivery
  // thread, no handler is still running for it. A repeated close returns at once, without waiting.
  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return;
      open_ = false;
    }
    // Wait for a report that is being handed over right now, unless that hand-over is us.
    if (std::this_thread::get_id() != controller_->delivery_->thread_id.load()) {
      // The empty critical section is the wait: deliver() holds this mutex while the handler runs.
      // On the delivery thread, a handler closing its own handle would lock a mutex it already
      // holds.
      std::lock_guard wait(handler_mutex_);
    }
  }

  // Delivery thread only.
  void deliver(std::span<const std::uint8_t> report) {
    // Taken before the activity test, so that close() either waits for this delivery or has
    // already made is_active() false for it.
    std::lock_guard lock(handler_mutex_);
    if (!is_active() || !handler_) return;
    handler_(report);
  }

  // Called by open_handle with the controller's lock held, so the generation cannot change between
  // being read and being stored.
  void mark_open(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    open_ = true;
    generation_ = generation;
  }

  int interface_number() const { return info_.interface_number; }

 private:
  const std::shared_ptr<VirtualDlpc900> controller_;
  const HidDeviceInfo info_;
  mutable std::mutex mutex_;  // guards open_ and generation_
  bool open_ = false;
  std::uint64_t generation_ = 0;
  std::mutex handler_mutex_;  // guards handler_; held while the handler runs
  InputReportHandler handler_;
};

// The last call wins: an injected error replaces the code and text a handler has already set.
void VirtualCommandContext::reject(std::uint8_t code, std::string description) {
  rejected_ = true;
  code_ = code;
  description_ = std::move(description);
}

std::shared_ptr<VirtualDlpc900> VirtualDlpc900::create(Options options) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<VirtualDlpc900> controller(new VirtualDlpc900(std::move(options)));
  controller->start();
  return controller;
}

// The static initializer runs once even when several threads make the first call, and the static
// pointer keeps the board alive until the program exits.
std::shared_ptr<VirtualDlpc900> VirtualDlpc900::shared_instance() {
  // The board the application talks to without hardware answers every command family.
  static std::shared_ptr<VirtualDlpc900> instance = [] {
    Options options;
    options.command_log_limit = kSharedCommandLogLimit;
    auto board = create(std::move(options));
    // Installed first because the sequencer status, sequence player and task support are handed
    // this object.
    auto display = VirtualDisplayCommands::install(*board);
    VirtualSequencerStatus::install(*board, display);
    auto memory = VirtualOTFImageMemory::install(*board);
    VirtualFlashCommands::install(*board);
    VirtualSequencePlayer::install(*board, display, memory)->follow_steady_clock();
    VirtualTaskSupport::install(*board, display);
    return board;
  }();
  return instance;
}

// Installs the handlers without the lock, since no other thread can know the object yet.
VirtualDlpc900::VirtualDlpc900(Options options)
    : options_(std::move(options)), delivery_(std::make_shared<Delivery>()) {
  install_builtin_handlers();
}

VirtualDlpc900::~VirtualDlpc900() {
  {
    // Setting stop under the mutex keeps the delivery thread from testing its condition just
    // before the change and then sleeping through the notification.
    std::lock_guard lock(delivery_->mutex);
    delivery_->stop = true;
  }
  delivery_->ready.notify_all();
  if (delivery_thread_.joinable()) {
    // A thread cannot join itself, and this destructor runs on the delivery thread when that
    // thread drops the last handle.
    if (delivery_thread_.get_id() == std::this_thread::get_id())
      delivery_thread_.detach();  // the thread owns its Delivery and ends after this report
    else
      delivery_thread_.join();
  }
}

void VirtualDlpc900::start() {
  // Captures the Delivery by value and not the controller, so the thread neither keeps the
  // controller alive nor depends on it.
  delivery_thread_ = std::thread([delivery = delivery_] { delivery->run(); });
}

// Supplies the description for a rejection that came without one; for example, code 6 gives
// "Invalid command parameter". Codes 18 to 254 share the default text.
std::string VirtualDlpc900::error_text(std::uint8_t code) {
  switch (code) {
    case 0:
      return "No error";
    case 1:
      return "Batch file checksum error";
    case 2:
      return "Device failure";
    case 3:
      return "Invalid command number";
    case 4:
      return "Incompatible controller and DMD";
    case 5:
      return "Command not allowed in current mode";
    case 6:
      return "Invalid command parameter";
    case 7:
      return "Item referred by the parameter is not present";
    case 8:
      return "Out of resource (RAM or flash)";
    case 9:
      return "Invalid BMP compression type";
    case 10:
      return "Pattern bit number out of range";
    case 11:
      return "Pattern BMP not present in flash";
    case 12:
      return "Pattern dark time is out of range";
    case 13:
      return "Signal delay parameter is out of range";
    case 14:
      return "Pattern exposure time is out of range";
    case 15:
      return "Pattern number is out of range";
    case 16:
      return "Invalid pattern definition";
    case 17:
      return "Pattern image memory address is out of range";
    case 255:
      return "Internal error";
    default:
      return "Unknown error";
  }
}

void VirtualDlpc900::install_builtin_handlers() {
  // Read-only commands refuse writes the way the board refuses an unknown command.
  auto read_only = [](std::function<void(VirtualCommandContext&)> read) {
    return [read = std::move(read)](VirtualCommandContext& ctx) {
      if (!ctx.command().is_read()) return ctx.reject(ERROR_INVALID_COMMAND);
      read(ctx);
    };
  };
  // Reading clears the code but leaves the description. After a refused command, a second read
  // answers 0 while 0x0101 still gives the old text.
  handlers_[0x0100] = read_only([](VirtualCommandContext& ctx) {
    ctx.reply() = {ctx.state().error_code};
    ctx.state().error_code = ERROR_NONE;
  });
  handlers_[0x0101] = read_only([](VirtualCommandContext& ctx) {
    const std::string& text = ctx.state().error_description;
    ctx.reply().assign(text.begin(), text.end());
    // The terminating zero is part of the reply, so "No error" is sent as 9 bytes.
    ctx.reply().push_back(0);
  });
  handlers_[0x0205] = read_only([](VirtualCommandContext& ctx) {
    const auto& s = ctx.state();
    // The patch number goes low byte first, then minor, then major: the default 6.2.0 is sent as
    // 00 00 02 06.
    ctx.reply() = {static_cast<std::uint8_t>(s.version_patch & 0xFF),
                   static_cast<std::uint8_t>(s.version_patch >> 8), s.version_minor,
                   s.version_major};
  });
  handlers_[0x0206] = read_only([](VirtualCommandContext& ctx) {
    const auto& s = ctx.state();
    // One type byte and a 32-byte tag field. The 15-character default tag leaves 17 zero bytes; a
    // tag of 32 characters or more is cut to fit and has no terminator.
    std::vector<std::uint8_t> reply(33, 0);
    reply[0] = s.firmware_type;
    std::copy_n(s.firmware_tag.begin(), std::min<std::size_t>(s.firmware_tag.size(), 32),
                reply.begin() + 1);
    ctx.reply() = std::move(reply);
  });
  handlers_[0x1A0A] =
      read_only([](VirtualCommandContext& ctx) { ctx.reply() = {ctx.state().hardware_status}; });
  handlers_[0x1A0B] =
      read_only([](VirtualCommandContext& ctx) { ctx.reply() = {ctx.state().system_status}; });
  handlers_[0x1A0C] =
      read_only([](VirtualCommandContext& ctx) { ctx.reply() = {ctx.state().main_status}; });
}

// Each call makes new, closed handles, so two enumerations give independent devices for the same
// interface. shared_from_this requires that the controller is already owned by a shared_ptr, which
// create() ensures.
std::vector<std::shared_ptr<HidDevice>> VirtualDlpc900::enumerate(std::uint16_t vendor_id,
                                                                  std::uint16_t product_id) {
  std::vector<std::shared_ptr<HidDevice>> devices;
  if (vendor_id != VENDOR || product_id != PRODUCT || !plugged_in()) return devices;
  for (int number : options_.interfaces) {
    HidDeviceInfo info;
    info.path = support::format("virtual-dlpc900/%s/%d", options_.serial_number, number);
    info.instance_id = make_instance_id(VENDOR, PRODUCT, number, info.path);
    info.vendor_id = VENDOR;
    info.product_id = PRODUCT;
    info.interface_number = number;
    info.manufacturer = "Texas Instruments";
    info.product = "DLPC900 (virtual)";
    info.serial_number = options_.serial_number;
    devices.push_back(std::make_shared<Handle>(shared_from_this(), std::move(info)));
  }
  return devices;
}

// Locks in the order controller, handle, queue. When the board is both unplugged and set to fail
// opens, the error is ENODEV.
void VirtualDlpc900::open_handle(Handle& handle) {
  std::lock_guard lock(mutex_);
  if (unplugged_ || open_failure_)
    throw HidError("Failed to open HID device " + handle.info().path, unplugged_ ? ENODEV : EBUSY);
  handle.mark_open(generation_);
  // Other interfaces open normally but get no input reports, since receive() ignores their
  // commands.
  if (handle.interface_number() != 0) return;
  std::lock_guard queue(delivery_->mutex);
  auto& handles = delivery_->handles;
  // Handles that were destroyed leave empty entries behind; they are swept out here so the list
  // does not grow with every open.
  std::erase_if(handles, [](const std::weak_ptr<Handle>& h) { return h.expired(); });
  handles.push_back(handle.weak_from_this());
}

void VirtualDlpc900::on_command(std::uint16_t opcode, VirtualCommandHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[opcode] = std::move(handler);
}

// Returns a copy, so a wrapper can keep calling the earlier handler after on_command has replaced
// it in the map.
VirtualCommandHandler VirtualDlpc900::command_handler(std::uint16_t opcode) const {
  std::lock_guard lock(mutex_);
  auto found = handlers_.find(opcode);
  return found == handlers_.end() ? VirtualCommandHandler() : found->second;
}

void VirtualDlpc900::add_register(std::uint16_t opcode, std::vector<std::uint8_t> initial,
                                  std::size_t min_write_bytes) {
  std::lock_guard lock(mutex_);
  state_.registers[opcode] = std::move(initial);
  handlers_[opcode] = [opcode, min_write_bytes](VirtualCommandContext& ctx) {
    // Looked up on each command instead of captured once, because update_state may replace or
    // erase the entry.
    auto& value = ctx.state().registers[opcode];
    if (ctx.command().is_read()) {
      ctx.reply() = value;
    } else if (ctx.command().data.size() < min_write_bytes) {
      // A short write leaves the stored value as it was. A longer one is kept whole, so the length
      // of later replies follows the last accepted write.
      ctx.reject(ERROR_INVALID_PARAMETER);
    } else {
      value = ctx.command().data;
    }
  };
}

VirtualDlpc900::State VirtualDlpc900::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The callback runs with the non-recursive lock held and must not call the controller's locking
// methods.
void VirtualDlpc900::update_state(const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
}

std::vector<VirtualCommand> VirtualDlpc900::command_log() const {
  std::lock_guard lock(mutex_);
  return {log_.begin(), log_.end()};
}

void VirtualDlpc900::clear_command_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Only reads use up these faults; a write in between leaves the queue untouched.
void VirtualDlpc900::inject_reply_fault(ReplyFault fault) {
  std::lock_guard lock(mutex_);
  reply_faults_.push_back(fault);
}

// Each injection is used once. Several for the same opcode are consumed one per command, oldest
// first.
void VirtualDlpc900::inject_error_after(std::uint16_t opcode, std::uint8_t code,
                                        std::string description) {
  std::lock_guard lock(mutex_);
  errors_after_.push_back({opcode, code, std::move(description)});
}

// Affects new opens only; handles that are already open keep working.
void VirtualDlpc900::set_open_failure(bool enabled) {
  std::lock_guard lock(mutex_);
  open_failure_ = enabled;
}

void VirtualDlpc900::unplug() {
  std::lock_guard lock(mutex_);
  unplug_locked();
}

// Needs mutex_ held. It drops the half-received command, or the first report after a replug would
// be taken as its continuation. The state, such as registers and error code, survives the unplug.
void VirtualDlpc900::unplug_locked() {
  unplugged_ = true;
  ++generation_;
  partial_.reset();
  std::lock_guard queue(delivery_->mutex);
  delivery_->outbox.clear();
}

// Leaves the generation alone, which is what keeps handles opened before the unplug inactive.
void VirtualDlpc900::replug() {
  std::lock_guard lock(mutex_);
  unplugged_ = false;
}

void VirtualDlpc900::fail_next_write() {
  std::lock_guard lock(mutex_);
  fail_next_write_ = true;
}

bool VirtualDlpc900::take_write_failure() {
  std::lock_guard lock(mutex_);
  // Testing and clearing under one lock lets exactly one of several concurrent writers fail.
  return std::exchange(fail_next_write_, false);
}

bool VirtualDlpc900::plugged_in() const {
  std::lock_guard lock(mutex_);
  return !unplugged_;
}

std::uint64_t VirtualDlpc900::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Runs on the sending thread, so a command's handler has finished by the time the host's write
// returns.
void VirtualDlpc900::receive(int interface_number, std::span<const std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  // Only the control interface speaks the command protocol; the board has no report ids, so a
  // report with another id is not a command.
  if (interface_number != 0 || report[0] != 0) return;
  // While a command is incomplete, the next report is all data after its id byte and is not parsed
  // for a header. A command with 200 data bytes arrives as 58, 64, 64 and 14.
  if (partial_) {
    std::size_t take = std::min(partial_missing_, CONTINUATION_DATA);
    partial_->data.insert(partial_->data.end(), report.begin() + 1, report.begin() + 1 + take);
    partial_missing_ -= take;
    if (partial_missing_ == 0) {
      // Moved out and cleared before execution, so the reassembly state is already free while the
      // handler runs and if the command ends in an unplug.
      VirtualCommand command = std::move(*partial_);
      partial_.reset();
      execute_locked(command);
    }
    return;
  }
  // Low byte first. The length counts the two opcode bytes, so anything below 2 would make the
  // subtraction further down wrap around.
  std::size_t length = report[3] | (report[4] << 8);
  if (length < 2) return;  // not a command the board can parse
  VirtualCommand command;
  command.flags = report[1];
  command.sequence = report[2];
  command.opcode = static_cast<std::uint16_t>(report[5] | (report[6] << 8));
  std::size_t data_bytes = length - 2;
  // A length of 60 means 58 data bytes, which fit in this report; 61 leaves one byte to wait for.
  std::size_t take = std::min(data_bytes, FIRST_COMMAND_DATA);
  command.data.assign(report.begin() + 7, report.begin() + 7 + take);
  if (take < data_bytes) {
    partial_ = std::move(command);
    partial_missing_ = data_bytes - take;
    return;
  }
  execute_locked(command);
}

// Needs mutex_ held. The order matters: handler, injected error, error register, unplug, then the
// reply, so a refused write still records its error although it gets no answer.
void VirtualDlpc900::execute_locked(const VirtualCommand& command) {
  log_.push_back(command);
  // One removal is enough because each call adds one entry. Refused and unknown commands are
  // logged too.
  if (log_.size() > options_.command_log_limit) log_.pop_front();
  VirtualCommandContext ctx(state_, command);
  auto handler = handlers_.find(command.opcode);
  if (handler != handlers_.end())
    handler->second(ctx);
  else
    ctx.reject(ERROR_INVALID_COMMAND);
  // Searched after the handler has run, so the handler's changes to the state stand even though
  // the command is then reported as refused.
  auto injected = std::find_if(errors_after_.begin(), errors_after_.end(),
                               [&](const ErrorAfter& e) { return e.opcode == command.opcode; });
  if (injected != errors_after_.end()) {
    ctx.reject(injected->code, injected->description);
    errors_after_.erase(injected);
  }
  // An accepted command leaves the error register alone unless its handler changes it.
  if (ctx.rejected_) {
    state_.error_code = ctx.code_;
    state_.error_description = ctx.description_.empty() ? error_text(ctx.code_) : ctx.description_;
  }
  // Comes before the reply is queued, and also discards earlier replies that are still waiting in
  // the outbox.
  if (ctx.unplug_) return unplug_locked();
  if (!command.is_read()) return;
  // Put at the front so that it hits this reply and not a later one; faults injected earlier move
  // back by one reply.
  if (ctx.reply_fault_) reply_faults_.push_front(*ctx.reply_fault_);
  // Data the handler had already filled in is dropped when the read is refused.
  if (ctx.rejected_)
    queue_reply_locked(command, REPLY_FLAGS | ERROR_FLAG, {});
  else
    queue_reply_locked(command, REPLY_FLAGS, ctx.reply_);
}

// The declared length is separate from the data so that a fault can announce a false one. A reply
// of 100 bytes becomes two reports, with 60 and 40 bytes, padded with zeros; an empty reply still
// makes one report.
std::vector<std::array<std::uint8_t, REPORT_BYTES>> VirtualDlpc900::frame_reply(
    std::uint8_t flags, std::uint8_t sequence, std::uint16_t declared_length,
    const std::vector<std::uint8_t>& data) const {
  std::vector<std::array<std::uint8_t, REPORT_BYTES>> reports;
  std::array<std::uint8_t, REPORT_BYTES> first{};
  first[1] = flags;
  first[2] = sequence;
  first[3] = static_cast<std::uint8_t>(declared_length & 0xFF);
  first[4] = static_cast<std::uint8_t>(declared_length >> 8);
  std::size_t offset = std::min(data.size(), FIRST_REPLY_DATA);
  std::copy_n(data.begin(), offset, first.begin() + 5);
  reports.push_back(first);
  while (offset < data.size()) {
    // Continuations have no flags, sequence or length, only the id byte 0 and then data.
    std::array<std::uint8_t, REPORT_BYTES> next{};
    std::size_t take = std::min(data.size() - offset, CONTINUATION_DATA);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), take, next.begin() + 1);
    reports.push_back(next);
    offset += take;
  }
  return reports;
}

void VirtualDlpc900::queue_reply_locked(const VirtualCommand& command, std::uint8_t flags,
                                        const std::vector<std::uint8_t>& data) {
  std::optional<ReplyFault> fault;
  // Takes one fault per reply, so the following read gets the next fault in the queue or none.
  if (!reply_faults_.empty()) {
    fault = reply_faults_.front();
    reply_faults_.pop_front();
  }
  auto length = static_cast<std::uint16_t>(data.size());
  auto reports = frame_reply(flags, command.sequence, length, data);
  // The reports of one reply stay together although each push locks separately, because the caller
  // holds the controller's mutex_ throughout.
  auto push_all = [&](const auto& list) {
    for (const auto& r : list) delivery_->push(r);
  };
  if (!fault) {
    push_all(reports);
  } else {
    switch (*fault) {
      case ReplyFault::DROP:
        break;
      case ReplyFault::STALE_SEQUENCE: {
        // The cast wraps the number: for sequence 0 the stale report carries 255. Only its first
        // report is sent, even when the reply spans several.
        auto stale =
            frame_reply(flags, static_cast<std::uint8_t>(command.sequence - 1), length, data);
        delivery_->push(stale.front());
        push_all(reports);
        break;
      }
      case ReplyFault::WRONG_SEQUENCE:
        push_all(frame_reply(flags, static_cast<std::uint8_t>(command.sequence + 1), length, data));
        break;
      case ReplyFault::WRONG_REPORT_ID:
        // Continuation reports keep id 0.
        reports.front()[0] = 0x01;
        push_all(reports);
        break;
      case ReplyFault::ERROR_FLAG:
        push_all(frame_reply(flags | ERROR_FLAG, command.sequence, length, data));
        break;
      case ReplyFault::OVERLONG_LENGTH:
        // The data keeps its real size, so the declared length disagrees with what arrives.
        push_all(frame_reply(flags, command.sequence, 513, data));
        break;
      case ReplyFault::DUPLICATE:
        push_all(reports);
        push_all(reports);
        break;
    }
  }
}

void VirtualDlpc900::Delivery::run() {
  // Set before any report is handed over, so that a close() made from inside a handler recognises
  // its own thread.
  thread_id = std::this_thread::get_id();
  support::set_current_thread_name("virtual-dlpc900");
  std::unique_lock lock(mutex);
  while (true) {
    ready.wait(lock, [this] { return stop || !outbox.empty(); });
    // Checked before the outbox, so reports still queued when the controller goes away are not
    // delivered.
    if (stop) return;
    auto report = outbox.front();
    outbox.pop_front();
    // Strong references taken under the lock keep each handle alive through its delivery, even if
    // the host lets go of it meanwhile.
    std::vector<std::shared_ptr<Handle>> targets;
    for (const auto& weak : handles)
      if (auto handle = weak.lock()) targets.push_back(std::move(handle));
    // Released before the handlers run, since a handler may send a command whose reply must be
    // pushed under this same mutex.
    lock.unlock();
    for (auto& handle : targets) handle->deliver(report);
    // The last reference to a handle, and through it to the controller, may go here.
    targets.clear();
    // Locked again only after the references are gone, because the controller's destructor takes
    // this mutex too.
    lock.lock();
  }
}

}  // namespace dlpc900::hid
