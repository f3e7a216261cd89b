/*
 * Speaks the controller's HID protocol: a command and its data are cut into fixed-size reports and
 * sent, and the reports that come back are joined into one reply, checked and decoded into
 * versions, status flags or errors. A read registers an assembler, sends its request and sleeps
 * until the device's callback has completed the reply or the timeout passes. io_lock_ keeps whole
 * exchanges apart and is taken again by nested calls, while response_mutex_ guards the hand-off
 * from the callback. connect has to succeed before anything can be sent, and a timed-out read
 * drops the connection.
 */
#include "dlpc900/transport.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "dlpc900/support/logging.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/support/value.hpp"

namespace dlpc900 {

namespace {

const support::Logger& logger() {
  static const support::Logger& instance = support::get_logger("dlpc900.transport");
  return instance;
}

// Report ID, flags, sequence number and a two-byte data length, in that order.
constexpr std::size_t HEADER_BYTES = 5;

// The low byte comes first: 0x04 then 0x01 means 0x0104, or 260 bytes. Callers check that five
// bytes are there before asking.
std::size_t declared_length(std::span<const std::uint8_t> header) {
  return static_cast<std::size_t>(header[3]) | (static_cast<std::size_t>(header[4]) << 8);
}

// ASCII with every byte above 0x7F shown as U+FFFD.
std::string decode_ascii(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80)
      text += static_cast<char>(b);
    else
      text += "\xEF\xBF\xBD";
  }
  return text;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reply payloads and reassembly

Bytes extract_response_payload(std::span<const std::uint8_t> response, std::uint16_t command,
                               std::size_t min_length) {
  if (response.size() < HEADER_BYTES)
    throw DLPC900ResponseError(support::format(
        "Response to command 0x%04X has a truncated header (%d bytes).", command, response.size()));
  std::size_t declared = declared_length(response);
  std::size_t actual = response.size() - HEADER_BYTES;
  if (actual < declared)
    throw DLPC900ResponseError(
        support::format("Response to command 0x%04X declares %d data bytes but only %d arrived.",
                        command, declared, actual));
  // Callers index the result up to min_length without checks of their own, so a short reply must
  // fail here.
  if (declared < min_length)
    throw DLPC900ResponseError(
        support::format("Response to command 0x%04X contains %d data bytes; at least %d required.",
                        command, declared, min_length));
  // Bytes beyond the declared length are left out: a 12-byte reply that declares 4 yields its
  // bytes 5 to 8.
  return Bytes(response.begin() + HEADER_BYTES,
               response.begin() + static_cast<std::ptrdiff_t>(HEADER_BYTES + declared));
}

// Takes the reports of one read in turn. An empty result means that the report was ignored or that
// more are needed; the full reply, header included, comes back once, and a response error ends the
// read for good.
std::optional<Bytes> HIDResponseAssembler::add_report(std::span<const std::uint8_t> report) {
  // A finished read takes nothing more: a late duplicate must never complete it a second time.
  if (finished_) return std::nullopt;
  try {
    if (report.empty()) throw DLPC900ResponseError("DLPC900 returned an empty HID report.");
    if (report[0] != REPORT_ID)
      throw DLPC900ResponseError(support::format("Unexpected HID report ID %#04x; expected %#04x.",
                                                 report[0], int{REPORT_ID}));
    if (!header_) {
      if (report.size() < HEADER_BYTES)
        throw DLPC900ResponseError(
            support::format("DLPC900 response header is truncated (%d bytes; at least 5 required).",
                            report.size()));
      // The sequence is compared before the flags, so an error flag in a stale reply cannot fail
      // the current read. Once a header is accepted, later reports are appended without this test,
      // as they carry no sequence.
      if (report[2] != expected_sequence_) return std::nullopt;  // reply of an earlier read
      std::uint8_t flags = report[1];
      if ((flags & FLAG_RESPONSE_MASK) != FLAG_RESPONSE_MASK)
        throw DLPC900ResponseError(support::format(
            "Invalid DLPC900 response flags %#04x; read and reply bits must both be set.", flags));
      if (flags & FLAG_ERROR) throw DLPC900ResponseError(DLPC900::FLAGGED_REPLY);
      std::size_t expected = declared_length(report);
      if (expected > MAX_RESPONSE_DATA)
        throw DLPC900ResponseError(
            support::format("DLPC900 response declares %d data bytes; maximum supported is %d.",
                            expected, MAX_RESPONSE_DATA));
      header_.emplace();
      std::copy_n(report.begin(), HEADER_BYTES, header_->begin());
      expected_length_ = expected;
      payload_.reserve(expected);
      append(report.subspan(HEADER_BYTES));
    } else {
      append(report.subspan(1));
    }
  } catch (const DLPC900ResponseError&) {
    finished_ = true;
    throw;
  }
  // A reply that declares no data is complete with its header alone.
  if (payload_.size() < expected_length_) return std::nullopt;
  finished_ = true;
  Bytes reply(header_->begin(), header_->end());
  reply.insert(reply.end(), payload_.begin(), payload_.end());
  return reply;
}

void HIDResponseAssembler::append(std::span<const std::uint8_t> bytes) {
  // Cuts the padding off the last report. With 70 bytes declared and 59 held, a report with 63
  // data bytes adds just 11. As the payload never passes the declared length, the subtraction
  // cannot wrap below zero.
  std::size_t take = std::min(bytes.size(), expected_length_ - payload_.size());
  payload_.insert(payload_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
}

// ---------------------------------------------------------------------------------------------
// Models and status decoding

std::string_view to_string(DMDModel model) {
  switch (model) {
    case DMDModel::UNKNOWN:
      return "Unknown";
    case DMDModel::DLP6500:
      return "DLP6500";
    case DMDModel::DLP9000:
      return "DLP9000";
    case DMDModel::DLP670S:
      return "DLP670S";
    case DMDModel::DLP500YX:
      return "DLP500YX";
    case DMDModel::DLP5500:
      return "DLP5500";
  }
  return "Unknown";
}

DMDModel dmd_model_for_firmware_type(int firmware_type) {
  for (const auto& [type, model] : DMD_MODEL_BY_FIRMWARE_TYPE)
    if (type == firmware_type) return model;
  return DMDModel::UNKNOWN;
}

bool StatusFlags::at(std::string_view key) const {
  for (const auto& [name, value] : entries_)
    if (name == key) return value;
  // An unknown name raises instead of reading as false, so a misspelt flag cannot pass for a
  // cleared bit.
  throw KeyError(support::repr_text(key));
}

bool StatusFlags::contains(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.first == key; });
}

support::Map StatusFlags::as_map() const {
  support::Map map;
  for (const auto& [name, value] : entries_) map.set(name, support::Value(value));
  return map;
}

namespace {
// Looks only at the bits the layout names and keeps its order. Under the hardware layout 0x81 sets
// init_ok and sequencer_error, while bit 5 has no entry and is dropped.
StatusFlags decode_bits(std::uint8_t value,
                        std::initializer_list<std::pair<const char*, int>> layout) {
  std::vector<StatusFlags::Entry> entries;
  for (const auto& [key, bit] : layout) entries.emplace_back(key, ((value >> bit) & 1) != 0);
  return StatusFlags(std::move(entries));
}
}  // namespace

StatusFlags decode_hardware_status(std::uint8_t value) {
  return decode_bits(value, {{"init_ok", 0},
                             {"incompatible_dmd", 1},
                             {"dmd_reset_error", 2},
                             {"forced_swap_error", 3},
                             {"secondary_controller_present", 4},
                             {"sequencer_abort", 6},
                             {"sequencer_error", 7}});
}

StatusFlags decode_system_status(std::uint8_t value) {
  return decode_bits(value, {{"memory_test_passed", 0}});
}

StatusFlags decode_main_status(std::uint8_t value) {
  return decode_bits(value, {{"dmd_parked", 0},
                             {"sequencer_running", 1},
                             {"video_frozen", 2},
                             {"video_source_locked", 3}});
}

// ---------------------------------------------------------------------------------------------
// Construction and connection

DLPC900::DLPC900() : DLPC900(Options{}) {}

DLPC900::DLPC900(Options options)
    : hid_(std::move(options.hid)),
      read_timeout_s_(options.read_timeout_s),
      prepared_report_cache_bytes_(std::max<std::int64_t>(0, options.prepared_report_cache_bytes)) {
  std::optional<std::string> requested = options.transfer_backend;
  // A backend named in the options wins; the environment variable is consulted only when that
  // option is absent or empty.
  if (!requested || requested->empty()) {
    if (const char* env = std::getenv("DLPC900_HID_BACKEND")) requested = std::string(env);
  }
  requested_backend_ = parse_hid_transfer_backend(
      requested ? std::optional<std::string_view>(*requested) : std::nullopt);
  // NaN would pass the <= 0 test, as that comparison is false for it, so the finite check has to
  // stand beside it.
  if (!std::isfinite(options.native_write_timeout_s) || options.native_write_timeout_s <= 0)
    throw ValueError("native_write_timeout_s must be a positive finite value");
  native_write_timeout_s_ = options.native_write_timeout_s;
}

DLPC900::~DLPC900() {
  try {
    disconnect();
  } catch (const std::exception& e) {
    logger().debug("Failed to disconnect DLPC900 on destruction: %s", e.what());
  }
}

void DLPC900::connect() {
  std::lock_guard io(io_lock_);
  if (device_) disconnect();  // never leave a second handle delivering into this object
  // The mode confirmed on an earlier link says nothing about the board behind this one.
  confirmed_display_mode_ = -1;
  std::shared_ptr<hid::HidProvider> provider = hid_ ? hid_ : hid::default_provider();
  auto candidates = provider->enumerate(VENDOR_ID, PRODUCT_ID);
  if (candidates.empty())
    throw DLPC900NotFoundError(support::format(
        "No available DLPC900 HID device found (VID=%#06x, PID=%#06x). Check USB cable and power, "
        "then close every other Quorvel instance and the TI GUI before retrying. An occupied MI_00 "
        "interface can be hidden by the HID backend.",
        VENDOR_ID, PRODUCT_ID));
  std::shared_ptr<hid::HidDevice> device;
  for (const auto& candidate : candidates) {
    const auto& info = candidate->info();
    // Either field may name the interface. The searched text is lower-cased, so
    // CONTROL_INTERFACE_TOKEN has to be lower case too; the first match is used.
    if (lower(info.path).find(CONTROL_INTERFACE_TOKEN) != std::string::npos ||
        lower(info.instance_id).find(CONTROL_INTERFACE_TOKEN) != std::string::npos) {
      device = candidate;
      break;
    }
  }
  if (!device) {
    std::string paths;
    for (const auto& candidate : candidates)
      paths += (paths.empty() ? "" : ", ") + candidate->info().path;
    throw DLPC900OpenError(
        "DLPC900 was found, but the MI_00 HID control interface was not. Detected interfaces: " +
        paths);
  }
  try {
    device->open();
    // The handler keeps a bare pointer to this object, so the device must be closed before the
    // object goes; the destructor does that through disconnect.
    device->set_raw_data_handler(
        [this](std::span<const std::uint8_t> report) { on_hid_report(report); });
  } catch (const hid::HidError&) {
    try {
      device->close();
    } catch (const std::exception&) {
      logger().debug("Failed to close DLPC900 handle after open error");
    }
    throw DLPC900OpenError(
        "DLPC900 MI_00 was found but could not be opened. Close the TI GUI and any other DMD "
        "controller, then retry.");
  }
  device_ = device;

  // The compatible writer is put in place first. If building the native one throws, the assignment
  // never happens, and this writer stays active with the reason kept for
  // transfer_backend_fallback_reason.
  report_writer_ = std::make_unique<CompatibleReportWriter>(device);
  active_backend_ = HidTransferBackend::COMPATIBLE;
  fallback_reason_.reset();
  if (requested_backend_ == HidTransferBackend::WINDOWS_OVERLAPPED) {
    try {
      report_writer_ = std::make_unique<WindowsOverlappedReportWriter>(device->info().path, 2,
                                                                       native_write_timeout_s_);
      active_backend_ = HidTransferBackend::WINDOWS_OVERLAPPED;
    } catch (const std::exception& e) {
      fallback_reason_ = e.what();
      logger().warning("Native overlapped HID writer unavailable; using compatibility backend: %s",
                       e.what());
    }
  }
  if (board_record_) board_record_->note_link(true, this);
}

// Tears the link down in order: reply state first, so that a late report finds no assembler, then
// the writer, then the device. Without a connection it merely clears the state. A read in another
// thread holds io_lock_ while it waits, so this call can block until that read ends.
void DLPC900::disconnect() {
  std::lock_guard io(io_lock_);
  {
    std::lock_guard lock(response_mutex_);
    response_assembler_.reset();
    response_.reset();
    response_error_.reset();
    response_event_ = false;
  }
  // Moving the pointer out empties the member before close runs, so a close that throws still
  // leaves the object unconnected. The same holds for the device below.
  if (auto writer = std::move(report_writer_)) {
    try {
      writer->close();
    } catch (const std::exception& e) {
      logger().debug("Failed to close DLPC900 report writer");
    }
  }
  if (auto device = std::move(device_)) {
    try {
      device->close();
    } catch (const std::exception& e) {
      logger().debug("Failed to close DLPC900 HID device: %s", e.what());
    }
    if (board_record_) board_record_->note_link(false, this);
  }
  active_backend_ = HidTransferBackend::COMPATIBLE;
  // Taken while io_lock_ is held; code that needs both locks has to take them in this order or
  // risk a deadlock.
  std::lock_guard upload(high_speed_upload_lock_);
  high_speed_upload_depth_ = 0;
}

void DLPC900::attach_board_record(std::shared_ptr<BoardRecord> record) {
  std::lock_guard io(io_lock_);
  board_record_ = std::move(record);
  // A record attached to an open link missed connect's note, so it is given here.
  if (board_record_ && device_) board_record_->note_link(true, this);
}

bool DLPC900::is_connected() const {
  std::lock_guard io(io_lock_);
  return device_ && device_->is_active();
}

bool DLPC900::high_speed_upload_active() const {
  // Uses its own lock, so it can answer while a transfer holds io_lock_.
  std::lock_guard lock(high_speed_upload_lock_);
  return high_speed_upload_depth_ > 0;
}

std::string_view DLPC900::active_transfer_backend() const {
  std::lock_guard io(io_lock_);
  return to_string(active_backend_);
}

std::optional<std::string> DLPC900::transfer_backend_fallback_reason() const {
  std::lock_guard io(io_lock_);
  return fallback_reason_;
}

// ---------------------------------------------------------------------------------------------
// Framing and transactions

PreparedHidCommand DLPC900::build_prepared_command(std::uint8_t flag, std::uint16_t usb_cmd,
                                                   std::span<const std::uint8_t> data, int seq) {
  // The length field counts the two command bytes as well, which leaves 65533 for data. With 300
  // data bytes it is 302 = 0x012E, stored as 0x2E then 0x01.
  std::size_t length = 2 + data.size();
  if (length > 0xFFFF)
    throw ValueError(support::format(
        "HID command data of %d bytes does not fit the 16-bit length field", data.size()));
  // Rounds up to whole reports: one byte more than MAX_PAYLOAD_FIRST gives two, and so does
  // MAX_PAYLOAD_CONT more; one beyond that gives three.
  std::size_t count =
      data.size() <= MAX_PAYLOAD_FIRST
          ? 1
          : 1 + (data.size() - MAX_PAYLOAD_FIRST + MAX_PAYLOAD_CONT - 1) / MAX_PAYLOAD_CONT;
  std::vector<HidReport> reports(count, HidReport{});
  HidReport& first = reports[0];
  first[0] = REPORT_ID;
  first[1] = flag;
  // Floor modulo brings the number into 0..255: 256 becomes 0 and -1 becomes 255.
  first[2] = static_cast<std::uint8_t>(support::floor_mod(seq, 256));
  first[3] = static_cast<std::uint8_t>(length & 0xFF);
  first[4] = static_cast<std::uint8_t>(length >> 8);
  first[5] = static_cast<std::uint8_t>(usb_cmd & 0xFF);
  first[6] = static_cast<std::uint8_t>(usb_cmd >> 8);
  std::size_t offset = std::min(data.size(), MAX_PAYLOAD_FIRST);
  std::copy_n(data.begin(), offset, first.begin() + 7);
  // Continuations carry no command, sequence or length, so only their order places them; the
  // reports of one command have to leave in sequence with nothing between.
  for (std::size_t i = 1; i < count; ++i) {
    std::size_t take = std::min(data.size() - offset, MAX_PAYLOAD_CONT);
    reports[i][0] = REPORT_ID;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), take, reports[i].begin() + 1);
    offset += take;
  }
  return PreparedHidCommand::from_reports(std::move(reports));
}

std::vector<Bytes> DLPC900::build_packets(std::uint8_t flag, std::uint16_t usb_cmd,
                                          std::span<const std::uint8_t> data, int seq) {
  std::vector<Bytes> packets;
  const PreparedHidCommand command = build_prepared_command(flag, usb_cmd, data, seq);
  for (const HidReport& report : command.reports())
    packets.emplace_back(report.begin(), report.end());
  return packets;
}

void DLPC900::write_command(std::uint16_t usb_cmd, std::span<const std::uint8_t> data, int seq) {
  std::lock_guard io(io_lock_);
  // Whatever comes back, the controller may have acted on the write once it has left.
  if (usb_cmd == CMD_DISPLAY_MODE || usb_cmd == CMD_POWER_MODE) confirmed_display_mode_ = -1;
  if (!board_record_) {
    send_(FLAG_WRITE, usb_cmd, data, seq);
    return;
  }
  // Noted before the send, so the record knows of the write even when the send fails. A normal
  // return means only that it was sent; write_command_checked also asks for the error code.
  board_record_->note_write(usb_cmd, data, this);
  try {
    send_(FLAG_WRITE, usb_cmd, data, seq);
  } catch (...) {
    // It may never have reached the board: no later read can say the board took it.
    board_record_->note_unjudged(this);
    throw;
  }
}

Bytes DLPC900::read_command(std::uint16_t usb_cmd, std::span<const std::uint8_t> data,
                            std::optional<int> seq, std::optional<double> timeout) {
  std::lock_guard io(io_lock_);
  const double wait_s = timeout.value_or(read_timeout_s_);
  // The reply carries the sequence in one byte, so a caller's number is reduced to match it: 258
  // becomes 2.
  const int effective_seq =
      seq ? static_cast<int>(support::floor_mod(*seq, 256)) : allocate_read_sequence_();

  // Everything is in place before the request leaves, so no reply can be missed.
  auto assembler = std::make_shared<HIDResponseAssembler>(effective_seq);
  {
    std::lock_guard lock(response_mutex_);
    response_.reset();
    response_error_.reset();
    response_assembler_ = assembler;
    response_event_ = false;
  }
  // Runs on every way out, also when the send throws, so a reply that comes later is taken as
  // unsolicited. Comparing the pointers makes it drop only this read's assembler.
  struct DropAssembler {
    DLPC900& self;
    const std::shared_ptr<HIDResponseAssembler>& assembler;
    ~DropAssembler() {
      std::lock_guard lock(self.response_mutex_);
      if (self.response_assembler_ == assembler) self.response_assembler_.reset();
    }
  } drop{*this, assembler};

  send_(FLAG_READ, usb_cmd, data, effective_seq);

  std::optional<Bytes> reply;
  std::optional<DLPC900ResponseError> failure;
  bool arrived;
  {
    std::unique_lock lock(response_mutex_);
    // The clamp turns a negative wait into none and an infinite one into 1e6 seconds, which the
    // clock's integer duration can hold.
    auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::clamp(wait_s, 0.0, 1e6)));
    // The predicate covers a reply that came before the wait began, as well as spurious wake-ups.
    arrived = response_cv_.wait_for(lock, limit, [&] { return response_event_; });
    if (arrived) {
      reply = std::move(response_);
      failure = std::move(response_error_);
      response_.reset();
      response_error_.reset();
    }
  }
  // disconnect locks response_mutex_ itself, so it may run only after the block above has released
  // it.
  if (!arrived) {
    // The reply stream no longer lines up with the requests: nothing after this can be trusted.
    disconnect();
    throw DLPC900TimeoutError(support::format(
        "No matching reply to command %#06x (sequence %d) within %ss. The HID response stream "
        "was invalidated; reconnect required.",
        usb_cmd, effective_seq, wait_s));
  }
  // Thrown here so that an error found in the callback reaches the thread that asked; unlike a
  // timeout it keeps the connection.
  if (failure) throw *failure;
  return std::move(*reply);
}

// Must not take io_lock_: the waiting read holds it, and the two would block each other until the
// timeout.
void DLPC900::on_hid_report(std::span<const std::uint8_t> report) {
  // The reply is processed and published under response_mutex_, against the assembler that is
  // current at that moment: a report can never complete one read and be published into the next.
  {
    std::unique_lock lock(response_mutex_);
    std::shared_ptr<HIDResponseAssembler> assembler = response_assembler_;
    if (assembler) {
      try {
        std::optional<Bytes> reply = assembler->add_report(report);
        if (!reply) return;
        response_ = std::move(reply);
      } catch (const DLPC900ResponseError& e) {
        response_error_ = e;
      } catch (const std::exception& e) {
        // Nothing may escape into the reader thread; the read times out instead.
        lock.unlock();
        logger().warning("Failed to handle DLPC900 HID report: %s", e.what());
        return;
      }
      // Set for a reply and for a response error alike, so a bad reply ends the wait at once.
      // Unlocking before the notify spares the woken thread from waiting for the mutex.
      response_event_ = true;
      lock.unlock();
      response_cv_.notify_all();
      return;
    }
  }
  logger().debug("Ignoring unsolicited DLPC900 HID report");
}

void DLPC900::send_(std::uint8_t flag, std::uint16_t usb_cmd, std::span<const std::uint8_t> data,
                    int seq) {
  send_prepared_(build_prepared_command(flag, usb_cmd, data, seq));
}

void DLPC900::send_prepared_(const PreparedHidCommand& command) {
  std::lock_guard io(io_lock_);
  if (!device_) throw RuntimeError(NOT_CONNECTED);
  if (report_writer_) {
    report_writer_->write_command(command);
    return;
  }
  for (const HidReport& report : command.legacy_reports()) send_raw_(report);
}

void DLPC900::send_raw_(const HidReport& packet) {
  std::lock_guard io(io_lock_);
  if (!device_) throw RuntimeError(NOT_CONNECTED);
  device_->send_output_report(packet);
}

int DLPC900::allocate_read_sequence_() {
  std::lock_guard io(io_lock_);
  int value = next_read_sequence_;
  next_read_sequence_ = (value + 1) % 256;
  return value;
}

// ---------------------------------------------------------------------------------------------
// Status, errors and read-back

std::string DLPC900::get_firmware_version() {
  Bytes data = extract_response_payload(read_command(CMD_GET_VERSION), CMD_GET_VERSION, 4);
  // The patch number is low byte first: 05 00 01 06 reads as 6.1.5.
  int patch = data[0] | (data[1] << 8);
  return support::format("%d.%d.%d", data[3], data[2], patch);
}

DMDInfo DLPC900::get_dmd_info() {
  Bytes data =
      extract_response_payload(read_command(CMD_GET_FIRMWARE_INFO), CMD_GET_FIRMWARE_INFO, 1);
  DMDInfo info;
  info.firmware_type = data[0];
  info.model = dmd_model_for_firmware_type(info.firmware_type);
  // The extraction guarantees at least one byte, so size() - 1 cannot wrap; a reply of just the
  // type gives an empty tag.
  auto tag =
      std::span<const std::uint8_t>(data).subspan(1, std::min<std::size_t>(data.size() - 1, 32));
  // The tag ends at 0x00 or 0xFF, whichever comes first: the second search sees only what the
  // first left.
  tag = tag.first(static_cast<std::size_t>(std::find(tag.begin(), tag.end(), 0x00) - tag.begin()));
  tag = tag.first(static_cast<std::size_t>(std::find(tag.begin(), tag.end(), 0xFF) - tag.begin()));
  info.firmware_tag = decode_ascii(tag);
  return info;
}

StatusFlags DLPC900::get_hardware_status() {
  return decode_hardware_status(
      extract_response_payload(read_command(CMD_HARDWARE_STATUS), CMD_HARDWARE_STATUS, 1)[0]);
}

StatusFlags DLPC900::get_system_status() {
  return decode_system_status(
      extract_response_payload(read_command(CMD_SYSTEM_STATUS), CMD_SYSTEM_STATUS, 1)[0]);
}

StatusFlags DLPC900::get_main_status() {
  StatusFlags flags = decode_main_status(
      extract_response_payload(read_command(CMD_MAIN_STATUS), CMD_MAIN_STATUS, 1)[0]);
  if (board_record_) board_record_->note_main_status(flags.at("sequencer_running"));
  return flags;
}

int DLPC900::get_error_code() {
  int code = 0;
  try {
    code = extract_response_payload(read_command(CMD_READ_ERROR_CODE), CMD_READ_ERROR_CODE, 1)[0];
  } catch (...) {
    // A lost or flagged reply judges nothing, now or later.
    if (board_record_) board_record_->note_unjudged(this);
    throw;
  }
  if (board_record_) board_record_->note_error_code(code, this);
  return code;
}

std::string DLPC900::get_error_description() {
  Bytes data = extract_response_payload(read_command(CMD_READ_ERROR_DESCRIPTION),
                                        CMD_READ_ERROR_DESCRIPTION);
  auto end = std::find(data.begin(), data.end(), 0x00);
  return decode_ascii(std::span<const std::uint8_t>(data.begin(), end));
}

void DLPC900::raise_for_error(std::optional<std::string> operation,
                              std::optional<std::uint16_t> command) {
  // The description costs a second exchange, so it is read only for a nonzero code.
  int code = get_error_code();
  if (code == 0) return;
  std::string description = get_error_description();
  throw DLPC900CommandError(code, std::move(description), std::move(operation), command);
}

void DLPC900::write_command_checked(std::uint16_t usb_cmd, std::span<const std::uint8_t> data,
                                    const std::string& operation) {
  // Keeps other threads' commands from coming between the write and its error code, which could
  // then be charged to the wrong command. The calls below lock again, so io_lock_ has to stay
  // recursive.
  std::lock_guard io(io_lock_);
  write_command(usb_cmd, data);
  raise_for_error(operation, usb_cmd);
}

}  // namespace dlpc900
