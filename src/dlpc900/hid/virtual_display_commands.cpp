/*
 * Emulates the display side of the board: power, source, test pattern, LED, LUT, sequencer and
 * trigger commands. One handler per opcode leads into handle, which takes the lock, applies the
 * standby rule and passes the command to read_locked or write_locked. Those signal a bad command
 * by throwing Refusal, which handle turns into a rejection with that code. Settings live in
 * state_, shared with the test-side accessors under the same mutex, while the parked and running
 * bits live in the controller's main status and are changed along with it. LUT rows must be
 * defined before a configuration or reorder can refer to them.
 */
#include "dlpc900/hid/virtual_display_commands.hpp"

#include <algorithm>

namespace dlpc900::hid {

namespace {

constexpr std::uint16_t POWER_MODE = 0x0200;
constexpr std::uint16_t IDLE_MODE = 0x0201;
constexpr std::uint16_t LED_CURRENT = 0x0B01;
constexpr std::uint16_t TEST_PATTERN = 0x1203;
constexpr std::uint16_t TEST_PATTERN_COLORS = 0x1204;
constexpr std::uint16_t INPUT_SOURCE = 0x1A00;
constexpr std::uint16_t INPUT_PIXEL_FORMAT = 0x1A02;
constexpr std::uint16_t LED_ENABLE = 0x1A07;
constexpr std::uint16_t TRIGGER_OUT_1 = 0x1A1D;
constexpr std::uint16_t TRIGGER_OUT_2 = 0x1A1E;
constexpr std::uint16_t DISPLAY_MODE = 0x1A1B;
constexpr std::uint16_t PATTERN_START_STOP = 0x1A24;
constexpr std::uint16_t LUT_CONFIGURATION = 0x1A31;
constexpr std::uint16_t LUT_REORDER = 0x1A32;
constexpr std::uint16_t LUT_DEFINITION = 0x1A34;
constexpr std::uint16_t TRIGGER_IN_1 = 0x1A35;
constexpr std::uint16_t TRIGGER_IN_2 = 0x1A36;
constexpr std::uint16_t LOAD_FLASH_IMAGE = 0x1A39;
constexpr std::uint16_t DMD_BLOCK_LOAD = 0x1A40;

// Install registers handlers for just these opcodes, so a new command needs an entry here as well
// as its case in write_locked and, if readable, in read_locked.
constexpr std::uint16_t OPCODES[] = {
    POWER_MODE,   IDLE_MODE,          LED_CURRENT,       TEST_PATTERN,   TEST_PATTERN_COLORS,
    INPUT_SOURCE, INPUT_PIXEL_FORMAT, LED_ENABLE,        TRIGGER_OUT_1,  TRIGGER_OUT_2,
    DISPLAY_MODE, PATTERN_START_STOP, LUT_CONFIGURATION, LUT_REORDER,    LUT_DEFINITION,
    TRIGGER_IN_1, TRIGGER_IN_2,       LOAD_FLASH_IMAGE,  DMD_BLOCK_LOAD,
};

constexpr int VIDEO = 0;
constexpr std::uint8_t MAIN_DMD_PARKED = 0x01;
constexpr std::uint8_t MAIN_SEQUENCER_RUNNING = 0x02;

// Error codes of the board (see VirtualDlpc900::error_text).
constexpr std::uint8_t NOT_ALLOWED = VirtualDlpc900::ERROR_NOT_ALLOWED;
constexpr std::uint8_t INVALID_PARAMETER = VirtualDlpc900::ERROR_INVALID_PARAMETER;
constexpr std::uint8_t INVALID_COMMAND = VirtualDlpc900::ERROR_INVALID_COMMAND;
constexpr std::uint8_t NOT_PRESENT = 7;
constexpr std::uint8_t BIT_NUMBER_OUT_OF_RANGE = 10;
constexpr std::uint8_t DELAY_OUT_OF_RANGE = 13;
constexpr std::uint8_t EXPOSURE_OUT_OF_RANGE = 14;
constexpr std::uint8_t PATTERN_NUMBER_OUT_OF_RANGE = 15;
constexpr std::uint8_t INVALID_PATTERN_DEFINITION = 16;

// A refusal found while decoding a write.
struct Refusal {
  std::uint8_t code;
};

// Low byte first, for up to four bytes: 0x2C 0x01 gives 300. Nothing is bounds-checked here, so
// callers run require_length beforehand.
std::uint32_t le(const std::vector<std::uint8_t>& d, size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(d[at + i]) << (8 * i);
  return v;
}

// The cast through 16 bits restores the sign: bytes 0xEC 0xFF give 0xFFEC, which is -20.
int signed16(const std::vector<std::uint8_t>& d, size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(le(d, at, 2)));
}

// Without exact, surplus trailing bytes are accepted and ignored.
void require_length(const std::vector<std::uint8_t>& d, size_t minimum, bool exact = false) {
  if (d.size() < minimum || (exact && d.size() != minimum)) throw Refusal{INVALID_PARAMETER};
}

// Needs at least N bytes in d, which callers ensure with require_length.
template <size_t N>
std::array<std::uint8_t, N> first_bytes(const std::vector<std::uint8_t>& d) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(d.begin(), N, out.begin());
  return out;
}

// Byte 0 may use only its lowest bit; bytes 1-2 and 3-4 are two signed delays, each from -20 to
// 20000 inclusive. It runs before the caller stores anything.
void check_output_trigger(const std::vector<std::uint8_t>& d) {
  require_length(d, 5, true);
  if (d[0] & 0xFE) throw Refusal{INVALID_PARAMETER};
  for (size_t at : {size_t{1}, size_t{3}}) {
    const int delay = signed16(d, at);
    if (delay < -20 || delay > 20000) throw Refusal{DELAY_OUT_OF_RANGE};
  }
}

}  // namespace

std::shared_ptr<VirtualDisplayCommands> VirtualDisplayCommands::install(
    VirtualDlpc900& controller) {
  std::shared_ptr<VirtualDisplayCommands> self(new VirtualDisplayCommands());
  for (std::uint16_t opcode : OPCODES) {
    // Each handler holds its own shared_ptr, so the object lives on while a handler exists, even
    // if the caller drops the returned pointer.
    controller.on_command(
        opcode, [self, opcode](VirtualCommandContext& ctx) { self->handle(opcode, ctx); });
  }
  return self;
}

// Returns a copy, so later commands do not alter the caller's snapshot.
VirtualDisplayCommands::State VirtualDisplayCommands::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The callback runs under the lock, so commands wait until it returns. It bypasses the checks of
// write_locked and does not touch the main status, so a sequencer changed here leaves the running
// bit as it was.
void VirtualDisplayCommands::update_state(const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
}

// Replies queue up per opcode and are used in the order they were injected, one per read.
void VirtualDisplayCommands::inject_readback(std::uint16_t opcode, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  readback_faults_[opcode].push_back(std::move(data));
}

void VirtualDisplayCommands::handle(std::uint16_t opcode, VirtualCommandContext& ctx) {
  std::lock_guard lock(mutex_);
  // Once standby begins, the board takes nothing but the power mode until it is back to normal.
  if (state_.standby && opcode != POWER_MODE) return ctx.reject(NOT_ALLOWED);
  try {
    if (ctx.command().is_read()) {
      // An injected reply goes out as it is, in place of the stored setting, and is then removed.
      // The standby check has already run, so a read refused in standby does not use one up.
      auto fault = readback_faults_.find(opcode);
      if (fault != readback_faults_.end() && !fault->second.empty()) {
        ctx.reply() = std::move(fault->second.front());
        fault->second.erase(fault->second.begin());
        return;
      }
      ctx.reply() = read_locked(opcode);
    } else {
      write_locked(opcode, ctx);
      // Reached only when the write was accepted; a successful read leaves the last error code in
      // place.
      ctx.state().error_code = VirtualDlpc900::ERROR_NONE;
    }
  } catch (const Refusal& refusal) {
    ctx.reject(refusal.code);
  }
}

// Changes the sequencer state and its main status bit together, so the two agree. PAUSED clears
// the bit just as STOPPED does.
void VirtualDisplayCommands::set_running_locked(VirtualCommandContext& ctx, Sequencer sequencer) {
  state_.sequencer = sequencer;
  auto& main = ctx.state().main_status;
  if (sequencer == Sequencer::RUNNING)
    main |= MAIN_SEQUENCER_RUNNING;
  else
    main &= static_cast<std::uint8_t>(~MAIN_SEQUENCER_RUNNING);
}

void VirtualDisplayCommands::end_pause_locked() {
  // The paused position belongs to the sequence as it was set up; a Start after a change of mode,
  // LUT or blocks begins the new one at its first row. The main status already shows it stopped.
  if (state_.sequencer == Sequencer::PAUSED) state_.sequencer = Sequencer::STOPPED;
}

// Every check in a case comes before its first change to the state, so a refused write leaves the
// previous settings intact. Keep that order when adding a case.
void VirtualDisplayCommands::write_locked(std::uint16_t opcode, VirtualCommandContext& ctx) {
  const std::vector<std::uint8_t>& d = ctx.command().data;
  const bool running = state_.sequencer == Sequencer::RUNNING;
  switch (opcode) {
    case POWER_MODE: {
      require_length(d, 1);
      if (d[0] > 1) throw Refusal{INVALID_PARAMETER};
      state_.standby = d[0] == 1;
      // Standby parks the mirrors and ends any sequence.
      if (state_.standby) {
        set_running_locked(ctx, Sequencer::STOPPED);
        ctx.state().main_status |= MAIN_DMD_PARKED;
      } else {
        // Leaving standby only clears the parked bit; the sequence stays stopped until another
        // Start.
        ctx.state().main_status &= static_cast<std::uint8_t>(~MAIN_DMD_PARKED);
      }
      return;
    }
    case IDLE_MODE:
      require_length(d, 1);
      state_.idle = (d[0] & 1) != 0;
      return;
    case DISPLAY_MODE:
      require_length(d, 1);
      if (d[0] > 3) throw Refusal{INVALID_PARAMETER};
      // Writing the current mode again is accepted even during a run and keeps a paused position;
      // only a real change is refused while running or ends the pause.
      if (d[0] != state_.display_mode) {
        if (running) throw Refusal{NOT_ALLOWED};
        end_pause_locked();
      }
      state_.display_mode = d[0];
      return;
    case INPUT_SOURCE:
      require_length(d, 1);
      // The low three bits must be 0 to 3 and the top three must be clear; bits 3 and 4 pass
      // unchecked. So 0x0B is accepted and 0x04 refused.
      if ((d[0] & 0x07) > 3 || (d[0] & 0xE0)) throw Refusal{INVALID_PARAMETER};
      state_.input_source = d[0];
      return;
    case INPUT_PIXEL_FORMAT:
      require_length(d, 1);
      if (d[0] > 2) throw Refusal{INVALID_PARAMETER};
      state_.pixel_format = d[0];
      return;
    case TEST_PATTERN:
      require_length(d, 1);
      if (d[0] > 10) throw Refusal{INVALID_PARAMETER};
      state_.test_pattern = d[0];
      return;
    case TEST_PATTERN_COLORS: {
      require_length(d, 12);
      // The generator keeps 10 bits per component.
      for (size_t i = 0; i < 12; i += 2) {
        state_.test_pattern_colors[i] = d[i];
        // Each component is two bytes, low byte first, so the high byte keeps two bits: 0xFF 0xFF
        // reads back as 0xFF 0x03, or 1023.
        state_.test_pattern_colors[i + 1] = d[i + 1] & 0x03;
      }
      return;
    }
    case LED_ENABLE:
      require_length(d, 1);
      // Higher bits are dropped here, not refused.
      state_.led_enable = d[0] & 0x07;
      return;
    case LED_CURRENT:
      require_length(d, 3);
      state_.led_current = first_bytes<3>(d);
      return;
    case PATTERN_START_STOP:
      require_length(d, 1);
      if (d[0] > 2) throw Refusal{INVALID_PARAMETER};
      // In video mode this refuses Stop and Pause too, not just Start.
      if (state_.display_mode == VIDEO) throw Refusal{NOT_ALLOWED};
      // Only a running sequence can be held; a Pause leaves a stopped or paused one as it is.
      if (d[0] == 1 && !running) return;
      set_running_locked(ctx, d[0] == 2   ? Sequencer::RUNNING
                              : d[0] == 1 ? Sequencer::PAUSED
                                          : Sequencer::STOPPED);
      return;
    case LOAD_FLASH_IMAGE:
      require_length(d, 1);
      // Indexes count from 0, so with a count of 0 every load is refused.
      if (d[0] >= state_.flash_image_count) throw Refusal{NOT_PRESENT};
      state_.flash_image = d[0];
      return;
    case DMD_BLOCK_LOAD: {
      require_length(d, 2);
      if (running) throw Refusal{NOT_ALLOWED};
      const int start = d[0];
      const int count = d[1];
      // The range must end within the 15 blocks: start 10 with count 5 reaches 15 and passes,
      // count 6 is refused.
      if (start > 14 || count < 1 || count > 15 || start + count > 15)
        throw Refusal{INVALID_PARAMETER};
      state_.block_start = d[0];
      state_.block_count = d[1];
      end_pause_locked();
      return;
    }
    case LUT_DEFINITION: {
      require_length(d, 12, true);
      if (running) throw Refusal{NOT_ALLOWED};
      const std::uint32_t index = le(d, 0, 2);
      if (index >= state_.lut.size()) throw Refusal{PATTERN_NUMBER_OUT_OF_RANGE};
      if (le(d, 2, 3) == 0) throw Refusal{EXPOSURE_OUT_OF_RANGE};
      // Bits 1 to 3 hold the depth minus one, so 0x0E means 8 bits.
      const int depth = ((d[5] >> 1) & 0x07) + 1;
      // The top five bits of the last two bytes give the position. 0x8000 gives 16, and with depth
      // 8 that ends exactly at 24 and passes; 0x8800 gives 17 and is refused.
      const int bit_position = static_cast<int>(le(d, 10, 2) >> 11);
      if (bit_position + depth > 24) throw Refusal{BIT_NUMBER_OUT_OF_RANGE};
      if (d[9] & 0xFC) throw Refusal{INVALID_PATTERN_DEFINITION};
      state_.lut[index] = first_bytes<12>(d);
      end_pause_locked();
      return;
    }
    case LUT_CONFIGURATION: {
      require_length(d, 6, true);
      if (running) throw Refusal{NOT_ALLOWED};
      const int entries = static_cast<int>(le(d, 0, 2));
      if (entries < 1 || entries > 400) throw Refusal{INVALID_PARAMETER};
      // Rows 0 to entries - 1 must all have been defined already, so the definitions have to be
      // sent first.
      for (int i = 0; i < entries; ++i)
        if (!state_.lut[i]) throw Refusal{INVALID_PATTERN_DEFINITION};
      state_.lut_configuration = LutConfiguration{entries, le(d, 2, 4)};
      state_.lut_order.resize(entries);
      // Back to plain order 0, 1, 2 and so on, which discards an earlier reorder.
      for (int i = 0; i < entries; ++i) state_.lut_order[i] = i;
      end_pause_locked();
      return;
    }
    case LUT_REORDER: {
      require_length(d, 6);
      if (running) throw Refusal{NOT_ALLOWED};
      const int count = static_cast<int>(le(d, 0, 2));
      // The list must match its count exactly: three indexes need 6 + 6 = 12 bytes.
      if (count < 1 || count > 512 || d.size() != 6 + 2 * static_cast<size_t>(count))
        throw Refusal{INVALID_PARAMETER};
      // Built aside so that a bad index halfway through leaves the old order in force. An index
      // may repeat, which is how 512 steps fit 400 rows.
      std::vector<int> order;
      for (int i = 0; i < count; ++i) {
        const int index = static_cast<int>(le(d, 6 + 2 * i, 2));
        if (index >= 400) throw Refusal{PATTERN_NUMBER_OUT_OF_RANGE};
        if (!state_.lut[index]) throw Refusal{INVALID_PATTERN_DEFINITION};
        order.push_back(index);
      }
      // Replaces the configuration as well as the order, so the later of a configuration and a
      // reorder wins.
      state_.lut_configuration = LutConfiguration{count, le(d, 2, 4)};
      state_.lut_order = std::move(order);
      end_pause_locked();
      return;
    }
    case TRIGGER_IN_1:
      require_length(d, 3, true);
      if (d[2] & 0xFE) throw Refusal{INVALID_PARAMETER};
      state_.trigger_in_1 = first_bytes<3>(d);
      return;
    case TRIGGER_IN_2:
      require_length(d, 1, true);
      if (d[0] & 0xFE) throw Refusal{INVALID_PARAMETER};
      state_.trigger_in_2 = d[0];
      return;
    case TRIGGER_OUT_1:
      check_output_trigger(d);
      state_.trigger_out_1 = first_bytes<5>(d);
      return;
    case TRIGGER_OUT_2:
      check_output_trigger(d);
      state_.trigger_out_2 = first_bytes<5>(d);
      return;
  }
  // Each opcode in OPCODES has a case above that returns, so this catches one registered without a
  // case.
  throw Refusal{INVALID_COMMAND};
}

// Replies use the byte layout of the matching write, so a host reads back what was stored, with
// dropped bits cleared. The caller holds the lock.
std::vector<std::uint8_t> VirtualDisplayCommands::read_locked(std::uint16_t opcode) const {
  const State& s = state_;
  auto byte = [](int v) { return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v)}; };
  switch (opcode) {
    case POWER_MODE:
      return byte(s.standby ? 1 : 0);
    case IDLE_MODE:
      return byte(s.idle ? 1 : 0);
    case DISPLAY_MODE:
      return byte(s.display_mode);
    case INPUT_SOURCE:
      return byte(s.input_source);
    case INPUT_PIXEL_FORMAT:
      return byte(s.pixel_format);
    case TEST_PATTERN:
      return byte(s.test_pattern);
    case TEST_PATTERN_COLORS:
      return {s.test_pattern_colors.begin(), s.test_pattern_colors.end()};
    case LED_ENABLE:
      return byte(s.led_enable);
    case LED_CURRENT:
      return {s.led_current.begin(), s.led_current.end()};
    case LOAD_FLASH_IMAGE:
      return byte(s.flash_image);
    case DMD_BLOCK_LOAD:
      return {s.block_start, s.block_count};
    case TRIGGER_IN_1:
      return {s.trigger_in_1.begin(), s.trigger_in_1.end()};
    case TRIGGER_IN_2:
      return byte(s.trigger_in_2);
    case TRIGGER_OUT_1:
      return {s.trigger_out_1.begin(), s.trigger_out_1.end()};
    case TRIGGER_OUT_2:
      return {s.trigger_out_2.begin(), s.trigger_out_2.end()};
    default:
      // Start/Stop and the LUT commands are write-only.
      throw Refusal{INVALID_COMMAND};
  }
}

}  // namespace dlpc900::hid
