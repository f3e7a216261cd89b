#pragma once
// The client of one connected DLPC900 controller: USB HID framing, reply assembly, the connection,
// and the command set.
//
// Threads: the device worker calls every operation; the HID reader thread calls only
// on_hid_report; the GUI thread may read high_speed_upload_active and confirmed_display_mode.
//
// Lock order: io_lock_ -> high_speed_upload_lock_ -> response_mutex_. response_mutex_ is a leaf
// held only for a few instructions (never during I/O); io_lock_ is held across whole transactions.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dlpc900/board_record.hpp"
#include "dlpc900/errors.hpp"
#include "dlpc900/hid/hid_device.hpp"
#include "dlpc900/hid_backend.hpp"
#include "dlpc900/otf.hpp"
#include "dlpc900/support/value.hpp"
#include "dlpc900/transport_commands.hpp"
#include "dlpc900/transport_upload.hpp"

namespace dlpc900 {

class PatternDisplayLUTDefinition;
struct PatternLUTEntry;

using Bytes = std::vector<std::uint8_t>;

// Framing.
inline constexpr std::uint8_t REPORT_ID = 0;
inline constexpr std::size_t PACKET_SIZE = 65;
inline constexpr std::size_t MAX_PAYLOAD_FIRST = PACKET_SIZE - 7;  // 58
inline constexpr std::size_t MAX_PAYLOAD_CONT = PACKET_SIZE - 1;   // 64
inline constexpr std::uint8_t FLAG_WRITE = 0x00;
inline constexpr std::uint8_t FLAG_READ = 0xC0;
inline constexpr std::uint8_t FLAG_RESPONSE_MASK = 0xC0;
inline constexpr std::uint8_t FLAG_ERROR = 0x20;
inline constexpr std::size_t MAX_RESPONSE_DATA = 512;

// The controller on the bus.
inline constexpr std::uint16_t VENDOR_ID = 0x0451;
inline constexpr std::uint16_t PRODUCT_ID = 0xC900;
inline constexpr std::string_view CONTROL_INTERFACE_TOKEN = "mi_00";
inline constexpr std::int64_t DEFAULT_PREPARED_REPORT_CACHE_BYTES = 134217728;

// Opcodes.
inline constexpr std::uint16_t CMD_READ_ERROR_CODE = 0x0100;
inline constexpr std::uint16_t CMD_READ_ERROR_DESCRIPTION = 0x0101;
inline constexpr std::uint16_t CMD_POWER_MODE = 0x0200;
inline constexpr std::uint16_t CMD_IDLE_MODE = 0x0201;
inline constexpr std::uint16_t CMD_GET_VERSION = 0x0205;
inline constexpr std::uint16_t CMD_GET_FIRMWARE_INFO = 0x0206;
inline constexpr std::uint16_t CMD_LED_CURRENT = 0x0B01;
inline constexpr std::uint16_t CMD_TEST_PATTERN = 0x1203;
inline constexpr std::uint16_t CMD_TEST_PATTERN_COLORS = 0x1204;
inline constexpr std::uint16_t CMD_INPUT_SOURCE = 0x1A00;
inline constexpr std::uint16_t CMD_INPUT_PIXEL_FORMAT = 0x1A02;
inline constexpr std::uint16_t CMD_LED_ENABLE = 0x1A07;
inline constexpr std::uint16_t CMD_HARDWARE_STATUS = 0x1A0A;
inline constexpr std::uint16_t CMD_SYSTEM_STATUS = 0x1A0B;
inline constexpr std::uint16_t CMD_MAIN_STATUS = 0x1A0C;
inline constexpr std::uint16_t CMD_DISPLAY_MODE = 0x1A1B;
inline constexpr std::uint16_t CMD_PATTERN_START_STOP = 0x1A24;
inline constexpr std::uint16_t CMD_LOAD_FLASH_IMAGE = 0x1A39;
inline constexpr std::uint16_t CMD_DMD_BLOCK_LOAD = 0x1A40;

// Checks a raw reply (5 header bytes, then data) against the length it declares and returns its
// data bytes. Throws DLPC900ResponseError.
Bytes extract_response_payload(std::span<const std::uint8_t> response, std::uint16_t command,
                               std::size_t min_length = 0);

// The reassembly state of one read. Completes at most once: after it produced its reply or
// refused a report, it takes no further report.
class HIDResponseAssembler {
 public:
  explicit HIDResponseAssembler(int expected_sequence) : expected_sequence_(expected_sequence) {}

  int expected_sequence() const { return expected_sequence_; }
  // The complete raw reply once the last byte arrived; nothing while more is needed or after the
  // assembler finished. Throws DLPC900ResponseError for a report it refuses (and finishes).
  std::optional<Bytes> add_report(std::span<const std::uint8_t> report);
  bool finished() const { return finished_; }

 private:
  void append(std::span<const std::uint8_t> bytes);

  int expected_sequence_;
  std::optional<std::array<std::uint8_t, 5>> header_;
  std::size_t expected_length_ = 0;
  Bytes payload_;
  bool finished_ = false;
};

enum class DMDModel { UNKNOWN, DLP6500, DLP9000, DLP670S, DLP500YX, DLP5500 };

// "Unknown", "DLP6500", ...
std::string_view to_string(DMDModel model);

// Firmware type of command 0x0206 -> model; every other type is UNKNOWN.
inline constexpr std::pair<int, DMDModel> DMD_MODEL_BY_FIRMWARE_TYPE[] = {
    {0, DMDModel::UNKNOWN}, {1, DMDModel::DLP6500},  {2, DMDModel::DLP9000},
    {3, DMDModel::DLP670S}, {4, DMDModel::DLP500YX}, {5, DMDModel::DLP5500},
};
DMDModel dmd_model_for_firmware_type(int firmware_type);

struct DMDInfo {
  int firmware_type = 0;
  DMDModel model = DMDModel::UNKNOWN;
  std::string firmware_tag;
  bool operator==(const DMDInfo&) const = default;
};

// A decoded status byte: fixed keys in a fixed order, each true when its bit is 1.
class StatusFlags {
 public:
  using Entry = std::pair<std::string, bool>;
  StatusFlags() = default;
  explicit StatusFlags(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // The value of a key; KeyError for a key the mapping does not have.
  bool at(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const StatusFlags&) const = default;
  // As plain data (support/value.hpp), keys in the same order, for records and exports.
  support::Map as_map() const;

 private:
  std::vector<Entry> entries_;
};

// init_ok, incompatible_dmd, dmd_reset_error, forced_swap_error, secondary_controller_present,
// sequencer_abort, sequencer_error (bit 5 is not decoded).
StatusFlags decode_hardware_status(std::uint8_t value);
// memory_test_passed.
StatusFlags decode_system_status(std::uint8_t value);
// dmd_parked, sequencer_running, video_frozen, video_source_locked.
StatusFlags decode_main_status(std::uint8_t value);

class DLPC900 {
 public:
  // The run-time error a send raises while no device is open.
  static constexpr const char* NOT_CONNECTED = "Not connected. Call connect() first.";
  // The reply error of a report whose protocol-error flag the board set.
  static constexpr const char* FLAGGED_REPLY =
      "DLPC900 set the protocol error flag in its HID response.";

  struct Options {
    // Report writer: absent or empty reads DLPC900_HID_BACKEND (see parse_hid_transfer_backend).
    std::optional<std::string> transfer_backend;
    std::int64_t prepared_report_cache_bytes = DEFAULT_PREPARED_REPORT_CACHE_BYTES;
    double native_write_timeout_s = 5.0;
    // Where connect looks for the controller; absent: hid::default_provider() at connect time.
    std::shared_ptr<hid::HidProvider> hid;
    // How long a read waits for its reply when the call names no time-out.
    double read_timeout_s = 1.0;
  };

  DLPC900();
  explicit DLPC900(Options options);
  ~DLPC900();
  DLPC900(const DLPC900&) = delete;
  DLPC900& operator=(const DLPC900&) = delete;

  // ---- Connection ----
  // Finds the control interface, opens it, registers the reply handler and installs the writer.
  void connect();
  // Drops the connection and every reply state; safe when not connected.
  void disconnect();
  bool is_connected() const;
  bool high_speed_upload_active() const;
  // The display mode the controller last reported on a read of 0x1A1B. Absent before the first
  // read of a connection and from the moment a display-mode or power-mode write goes out until a
  // read says what the controller did with it: such a write may have been applied whatever its
  // reply or error code says. Takes no lock.
  std::optional<DisplayMode> confirmed_display_mode() const;
  // The record this client keeps of what reached the board (see board_record.hpp); the same record
  // may be handed to the clients made after this one for the same board. Attach it before the
  // client is used.
  void attach_board_record(std::shared_ptr<BoardRecord> record);
  const std::shared_ptr<BoardRecord>& board_record() const { return board_record_; }

  std::string_view requested_transfer_backend() const { return to_string(requested_backend_); }
  std::string_view active_transfer_backend() const;
  std::optional<std::string> transfer_backend_fallback_reason() const;

  // ---- Framing and transactions ----
  static PreparedHidCommand build_prepared_command(std::uint8_t flag, std::uint16_t usb_cmd,
                                                   std::span<const std::uint8_t> data = {},
                                                   int seq = 1);
  static std::vector<Bytes> build_packets(std::uint8_t flag, std::uint16_t usb_cmd,
                                          std::span<const std::uint8_t> data = {}, int seq = 1);

  // Sends one write (no reply exists); returns when every report was handed to the writer.
  void write_command(std::uint16_t usb_cmd, std::span<const std::uint8_t> data = {}, int seq = 1);
  // One read transaction: the raw reply (5 header bytes, then the data). Without `seq` the rolling
  // sequence is used; a given one is taken modulo 256 and leaves the counter alone. No reply in
  // time disconnects and throws DLPC900TimeoutError.
  Bytes read_command(std::uint16_t usb_cmd, std::span<const std::uint8_t> data = {},
                     std::optional<int> seq = std::nullopt,
                     std::optional<double> timeout = std::nullopt);

  // ---- Status, errors and read-back ----
  std::string get_firmware_version();
  DMDInfo get_dmd_info();
  StatusFlags get_hardware_status();
  StatusFlags get_system_status();
  StatusFlags get_main_status();
  int get_error_code();
  std::string get_error_description();
  // Reads the error code; a non-zero code reads the description and throws DLPC900CommandError.
  void raise_for_error(std::optional<std::string> operation = std::nullopt,
                       std::optional<std::uint16_t> command = std::nullopt);
  // A write and its error read with no other traffic between them.
  void write_command_checked(std::uint16_t usb_cmd, std::span<const std::uint8_t> data,
                             const std::string& operation);

  // ---- Display, power, LEDs, test patterns, sequencer, LUT and triggers ----
  // (transport_commands.cpp) Plain writes leave their outcome in the error code; the LUT, flash
  // image, image-load and trigger writes are checked. Trigger writes refuse unless
  // `acceptance_mode` is true; reads take the flag and ignore it.
  void set_power_mode(bool standby = false);
  bool get_power_mode();
  void set_idle_mode(bool enabled);
  bool get_idle_mode();
  void set_display_mode(DisplayMode mode);
  DisplayMode get_display_mode();
  void set_input_source(InputSource source, ParallelInterfaceBitDepth parallel_bit_depth =
                                                ParallelInterfaceBitDepth::BITS_24);
  std::pair<InputSource, ParallelInterfaceBitDepth> get_input_source();
  void set_input_pixel_format(InputPixelFormat pixel_format);
  InputPixelFormat get_input_pixel_format();
  void set_test_pattern(TestPattern pattern);
  TestPattern get_test_pattern();
  // Absent colours send the defaults.
  void set_test_pattern_colors(const std::optional<TestPatternColors>& colors = std::nullopt);
  TestPatternColors get_test_pattern_colors();
  void set_led_enable(bool red = false, bool green = false, bool blue = false);
  void set_led_current(int red = 0, int green = 0, int blue = 0);
  void pattern_start();
  void pattern_pause();
  void pattern_stop();
  int get_loaded_flash_image();
  void set_dmd_block_load(std::int64_t start_block, std::int64_t block_count);
  // {"start_block", "block_count"}.
  support::Map get_dmd_block_load();
  // Verified sequences: a batch of writes, one error read, then the read-back.
  void set_video_input_source(InputSource source);
  void show_internal_test_pattern(TestPattern pattern,
                                  const std::optional<TestPatternColors>& colors = std::nullopt);
  void load_flash_image(int image_index);
  void set_lut_control(int num_entries, std::optional<std::int64_t> num_to_display = std::nullopt,
                       bool repeat = true);
  void set_lut_entry(const PatternDisplayLUTDefinition& entry);
  // An application row has no wire form: always throws TypeError.
  [[noreturn]] void set_lut_entry(const PatternLUTEntry& entry);
  void set_lut_reorder(std::span<const int> pattern_indices, bool repeat = true,
                       std::optional<std::int64_t> num_to_display = std::nullopt);
  void initialize_pattern_bmp_load(int image_index, std::int64_t total_bytes);
  void load_pattern_bmp_chunk(std::span<const std::uint8_t> chunk, int chunk_index);
  void set_trigger_input_1(std::int64_t delay_us, bool falling_edge = false,
                           bool acceptance_mode = false);
  support::Map get_trigger_input_1(bool acceptance_mode = false);
  void set_trigger_input_2(std::int64_t delay_us = 0, bool falling_edge = false,
                           bool acceptance_mode = false);
  support::Map get_trigger_input_2(bool acceptance_mode = false);
  void set_trigger_output_1(bool invert = false, std::int64_t rising_delay_us = 0,
                            std::int64_t falling_delay_us = 0, bool acceptance_mode = false);
  void set_trigger_output_2(bool invert = false, std::int64_t rising_delay_us = 0,
                            std::int64_t falling_delay_us = 0, bool acceptance_mode = false);
  support::Map get_trigger_output_1(bool acceptance_mode = false);
  support::Map get_trigger_output_2(bool acceptance_mode = false);
  // Always refused with DmdNotSupportedError; nothing is sent.
  [[noreturn]] void validate_lut();
  [[noreturn]] void upload_pattern_image(std::span<const std::uint8_t> raster,
                                         bool compress = false);

  // ---- Upload transfer (transport_upload.cpp) ----
  // While any scope is open the status poll stays away. A disconnect inside sets the depth to 0.
  class HighSpeedUploadScope {
   public:
    explicit HighSpeedUploadScope(DLPC900& owner);
    HighSpeedUploadScope(HighSpeedUploadScope&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)) {}
    HighSpeedUploadScope& operator=(HighSpeedUploadScope&&) = delete;
    ~HighSpeedUploadScope();

   private:
    DLPC900* owner_;
  };
  [[nodiscard]] HighSpeedUploadScope high_speed_upload();

  // Sends the images in the given order as one transaction under io_lock_, with one error read at
  // the end (unless options.verify_error is false), named "upload_all_otf_images" for more than one
  // image and "upload_encoded_otf_image[<index>]" for one; returns the number of image bytes sent.
  // Cancellation throws InterruptedError "OTF image upload was cancelled" between two commands.
  std::size_t upload_encoded_otf_images(std::span<const std::pair<int, EncodedOTFImage>> uploads,
                                        const OTFUploadOptions& options = {});
  std::size_t upload_encoded_otf_image(const EncodedOTFImage& encoded, int image_index = 0,
                                       const OTFUploadOptions& options = {});
  // Diagnostics of the prepared-report cache (kept across disconnects).
  PreparedReportCacheStats prepared_report_cache_stats() const;
  void clear_prepared_report_cache();

  // ---- HID reader thread ----
  // The input-report handler registered with the device: one report, report id first.
  void on_hid_report(std::span<const std::uint8_t> report);

 private:
  // Command-set helpers (transport_commands.cpp).
  static void require_trigger_acceptance_(bool acceptance_mode, const char* operation,
                                          std::uint16_t command);
  Bytes read_payload_(std::uint16_t command, std::size_t min_length);
  void write_byte_(std::uint16_t command, int value);
  void set_trigger_output_(int channel, bool invert, std::int64_t rising_delay_us,
                           std::int64_t falling_delay_us, bool acceptance_mode);
  void send_(std::uint8_t flag, std::uint16_t usb_cmd, std::span<const std::uint8_t> data, int seq);
  void send_prepared_(const PreparedHidCommand& command);
  void send_raw_(const HidReport& packet);
  int allocate_read_sequence_();
  std::shared_ptr<const PreparedOTFUpload> prepare_otf_upload_(const EncodedOTFImage& encoded,
                                                               int image_index) const;
  PreparedReportCache& prepared_report_cache_() const;

  // Held across every command, read transaction, checked write and upload. Guards device_,
  // report_writer_, the backend fields and next_read_sequence_.
  mutable std::recursive_mutex io_lock_;
  // Guards high_speed_upload_depth_ only.
  mutable std::recursive_mutex high_speed_upload_lock_;
  int high_speed_upload_depth_ = 0;
  // The mode of confirmed_display_mode as its integer value, -1 when unknown. Written by the
  // device worker, read from any thread.
  std::atomic<int> confirmed_display_mode_{-1};
  // Written by attach_board_record before use; the record has its own lock.
  std::shared_ptr<BoardRecord> board_record_;

  std::shared_ptr<hid::HidProvider> hid_;
  std::shared_ptr<hid::HidDevice> device_;
  std::unique_ptr<ReportWriter> report_writer_;
  HidTransferBackend requested_backend_ = HidTransferBackend::COMPATIBLE;
  HidTransferBackend active_backend_ = HidTransferBackend::COMPATIBLE;
  std::optional<std::string> fallback_reason_;
  double native_write_timeout_s_ = 5.0;
  double read_timeout_s_ = 1.0;
  std::int64_t prepared_report_cache_bytes_ = DEFAULT_PREPARED_REPORT_CACHE_BYTES;
  int next_read_sequence_ = 1;
  // Made on first use from prepared_report_cache_bytes_.
  mutable std::once_flag prepared_report_cache_once_;
  mutable std::unique_ptr<PreparedReportCache> prepared_report_cache_holder_;

  // Guards the reply hand-off between the device worker and the reader thread: the current
  // assembler, the reply or failure it produced, and the event flag.
  std::mutex response_mutex_;
  std::condition_variable response_cv_;
  std::shared_ptr<HIDResponseAssembler> response_assembler_;
  std::optional<Bytes> response_;
  std::optional<DLPC900ResponseError> response_error_;
  bool response_event_ = false;
};

}  // namespace dlpc900
