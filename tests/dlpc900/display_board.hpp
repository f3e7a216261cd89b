#pragma once
// Setting and reading the display-side state of a virtual board directly, and the board's
// command trace, for the fixtures of the run and task tests.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "dlpc900/hid/virtual_display_commands.hpp"
#include "dlpc900/hid/virtual_dlpc900.hpp"
#include "dlpc900/support/pyformat.hpp"
#include "dlpc900/trigger.hpp"

namespace dlpc900::testing {

using Sequencer = hid::VirtualDisplayCommands::Sequencer;

inline void set_display_state(hid::VirtualDlpc900& board, hid::VirtualDisplayCommands& display,
                              int mode, Sequencer sequencer) {
  display.update_state([&](hid::VirtualDisplayCommands::State& s) {
    s.display_mode = mode;
    s.sequencer = sequencer;
  });
  board.update_state([&](hid::VirtualDlpc900::State& s) {
    s.main_status = sequencer == Sequencer::RUNNING ? 0x02 : 0x00;
  });
}

inline void set_block_state(hid::VirtualDisplayCommands& display, int start, int count) {
  display.update_state([&](hid::VirtualDisplayCommands::State& s) {
    s.block_start = static_cast<std::uint8_t>(start);
    s.block_count = static_cast<std::uint8_t>(count);
  });
}

inline void set_trigger_in_1_state(hid::VirtualDisplayCommands& display, std::int64_t delay_us,
                                   bool falling) {
  const auto bytes = encode_trigger_input_1({delay_us, falling});
  display.update_state([&](hid::VirtualDisplayCommands::State& s) {
    std::copy(bytes.begin(), bytes.end(), s.trigger_in_1.begin());
  });
}

// What the board received since the last call, one text per command: "r1A0A" for a read,
// "w1A24 00" for a write with its data (only the opcode when longer than 4 bytes). With
// `group_image_chunks`, a run of image chunks is one entry "w1A2B x<count>".
inline std::vector<std::string> take_command_trace(hid::VirtualDlpc900& board,
                                                   bool group_image_chunks) {
  std::vector<std::string> out;
  int chunks = 0;
  auto flush = [&] {
    if (chunks) out.push_back(support::format("w1A2B x%d", chunks));
    chunks = 0;
  };
  for (const auto& c : board.command_log()) {
    if (group_image_chunks && !c.is_read() && c.opcode == 0x1A2B) {
      ++chunks;
      continue;
    }
    flush();
    std::string text = (c.is_read() ? "r" : "w") + support::format("%04X", c.opcode);
    if (!c.is_read() && c.data.size() <= 4)
      for (auto b : c.data) text += support::format(" %02X", b);
    out.push_back(text);
  }
  flush();
  board.clear_command_log();
  return out;
}

}  // namespace dlpc900::testing
