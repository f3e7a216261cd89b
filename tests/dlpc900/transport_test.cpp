/*
 * Pins the HID wire format, the reassembly of replies and the behaviour of a DLPC900 object
 * towards its board. The first tests build and parse 65-byte reports without any device. The later
 * ones mostly use a VirtualBoard, where v.board sets state, handlers or faults and v.device makes
 * the calls under test. Results are then compared as returned values, exact error texts or entries
 * in the board's command log. The sequence counter and a pending error code carry over from call
 * to call, so many expected numbers depend on the calls made earlier in the same test.
 */
#include "dlpc900/transport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "dlpc900/support/value.hpp"
#include "dlpc900/virtual_board.hpp"

namespace dlpc900 {
namespace {

using hid::ReplyFault;
using testing::ScopedLogCapture;
using testing::VirtualBoard;

// Counts up from 1 and wraps after 255 to 0, so neighbouring bytes differ and a lost, repeated or
// shifted byte shows up in a comparison.
Bytes iota_bytes(std::size_t n) {
  Bytes data(n);
  std::iota(data.begin(), data.end(), std::uint8_t{1});
  return data;
}

// ---------------------------------------------------------------------------------------------
// Framing

TEST(Framing, GoldenReports) {
  struct Case {
    const char* name;
    std::uint8_t flag;
    std::uint16_t opcode;
    std::size_t data_bytes;
    int seq;
    std::size_t reports;
    std::vector<std::uint8_t> head;  // first bytes of the first report
  };
  // The length field counts the two opcode bytes as well as the data, low byte first: 58 bytes
  // give 60 or 0x3C, and 506 give 508, sent as FC 01. The first report has room for 58 data bytes
  // and each continuation for 64, so 1030 bytes need 1 + 16 = 17 reports. Sequences are cut to one
  // byte: 300 becomes 44 and -1 becomes 0xFF.
  const Case cases[] = {
      {"write without data",
       FLAG_WRITE,
       0x1A24,
       0,
       1,
       1,
       {0x00, 0x00, 0x01, 0x02, 0x00, 0x24, 0x1A}},
      {"58 data bytes",
       FLAG_WRITE,
       0x1A34,
       58,
       1,
       1,
       {0x00, 0x00, 0x01, 0x3C, 0x00, 0x34, 0x1A, 1}},
      {"59 data bytes", FLAG_WRITE, 0x1A34, 59, 1, 2, {0x00, 0x00, 0x01, 0x3D, 0x00}},
      {"init command", FLAG_WRITE, 0x1A2A, 6, 1, 1, {0x00, 0x00, 0x01, 0x08, 0x00, 0x2A, 0x1A}},
      {"image chunk", FLAG_WRITE, 0x1A2B, 506, 1, 8, {0x00, 0x00, 0x01, 0xFC, 0x01, 0x2B, 0x1A}},
      {"LUT reorder", FLAG_WRITE, 0x1A32, 1030, 1, 17, {0x00, 0x00, 0x01, 0x08, 0x04, 0x32, 0x1A}},
      {"read seq 300", FLAG_READ, 0x1A0A, 0, 300, 1, {0x00, 0xC0, 44, 0x02, 0x00, 0x0A, 0x1A}},
      {"read seq -1", FLAG_READ, 0x0100, 0, -1, 1, {0x00, 0xC0, 0xFF, 0x02, 0x00, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = iota_bytes(c.data_bytes);
    auto command = DLPC900::build_prepared_command(c.flag, c.opcode, data, c.seq);
    ASSERT_EQ(command.reports().size(), c.reports);
    // A prepared command accounts for 130 bytes per report, twice the 65 bytes that a report holds
    // on the wire.
    EXPECT_EQ(command.memory_bytes(), c.reports * 130);
    const auto& first = command.reports()[0];
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), first.begin()));
    // The data runs on unbroken from offset 7 of the first report through offset 1 of each
    // continuation, and everything after it is zero.
    Bytes carried(first.begin() + 7, first.end());
    // A continuation has no header besides its zero report ID, so all 64 bytes after it are data
    // or padding.
    for (std::size_t i = 1; i < command.reports().size(); ++i) {
      EXPECT_EQ(command.reports()[i][0], 0);
      carried.insert(carried.end(), command.reports()[i].begin() + 1, command.reports()[i].end());
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), carried.begin()));
    EXPECT_TRUE(std::all_of(carried.begin() + static_cast<std::ptrdiff_t>(data.size()),
                            carried.end(), [](std::uint8_t b) { return b == 0; }));
  }
  // 59 bytes: the second report carries one byte at offset 1 and 63 zeros.
  auto packets = DLPC900::build_packets(FLAG_WRITE, 0x1A34, iota_bytes(59));
  ASSERT_EQ(packets.size(), 2u);
  Bytes second(65, 0);
  // iota_bytes starts at 1, so the 59th byte, the one that no longer fits in the first report, has
  // the value 59.
  second[1] = 59;
  EXPECT_EQ(packets[1], second);
}

// ---------------------------------------------------------------------------------------------
// Reassembly

Bytes first_report(std::uint8_t flags, std::uint8_t seq, std::size_t length,
                   const Bytes& data = {}) {
  // The declared length is written as given and is independent of the data supplied, which lets a
  // test announce 513 bytes and send none. At most 60 data bytes are copied, since five of the 65
  // bytes are header; the caller has to send the rest in continuations.
  Bytes r(65, 0);
  r[1] = flags;
  r[2] = seq;
  r[3] = static_cast<std::uint8_t>(length & 0xFF);
  r[4] = static_cast<std::uint8_t>(length >> 8);
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 60), r.begin() + 5);
  return r;
}

TEST(Reassembly, RefusedReportsAndTheirTexts) {
  struct Case {
    Bytes report;
    const char* text;
  };
  Bytes wrong_id = first_report(0xC0, 1, 1);
  wrong_id[0] = 0x01;
  Bytes stale_wrong_id = first_report(0xC0, 9, 1);  // another read's traffic fails all the same
  stale_wrong_id[0] = 0x80;
  // Both 0x80 and 0x40 are needed for a valid reply, so each is tried alone. 0xE0 has both and is
  // refused for its extra 0x20 bit. The short report has a correct ID, so it gets as far as the
  // header length check.
  const Case cases[] = {
      {{}, "DLPC900 returned an empty HID report."},
      {wrong_id, "Unexpected HID report ID 0x01; expected 0x00."},
      {stale_wrong_id, "Unexpected HID report ID 0x80; expected 0x00."},
      {{0, 0xC0, 1, 0}, "DLPC900 response header is truncated (4 bytes; at least 5 required)."},
      {first_report(0x40, 1, 1),
       "Invalid DLPC900 response flags 0x40; read and reply bits must both be set."},
      {first_report(0x80, 1, 1),
       "Invalid DLPC900 response flags 0x80; read and reply bits must both be set."},
      {first_report(0xE0, 1, 1), "DLPC900 set the protocol error flag in its HID response."},
      {first_report(0xC0, 1, 513),
       "DLPC900 response declares 513 data bytes; maximum supported is 512."},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh assembler because a refusal ends it. The zero-length reply sent at
    // the end would complete an assembler that was still waiting for sequence 1, so nullopt proves
    // that this one has finished.
    HIDResponseAssembler assembler(1);
    try {
      assembler.add_report(c.report);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const DLPC900ResponseError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // A refused read is finished: nothing afterwards completes it.
    EXPECT_EQ(assembler.add_report(first_report(0xC0, 1, 0)), std::nullopt);
  }
}

// add_report returns nullopt while bytes are still missing, and otherwise the five header bytes
// followed by exactly the declared number of data bytes. Report padding is not part of the result.
TEST(Reassembly, AcceptedReplies) {
  {
    SCOPED_TRACE("stale first report is skipped, then the matching one completes");
    HIDResponseAssembler a(7);
    EXPECT_EQ(a.add_report(first_report(0xC0, 6, 1, {9})), std::nullopt);
    // The value 9 from the skipped report must not appear: the reply holds only the data of
    // sequence 7, cut to its declared single byte.
    EXPECT_EQ(a.add_report(first_report(0xC0, 7, 1, {5})), (Bytes{0, 0xC0, 7, 1, 0, 5}));
  }
  {
    SCOPED_TRACE("zero data bytes complete with the first report; extra flag bits are fine");
    HIDResponseAssembler a(3);
    // 0xDF is 0xC0 plus the five lowest bits, with the error bit 0x20 clear. The bytes 1 and 2 lie
    // beyond the declared length of zero and are dropped.
    EXPECT_EQ(a.add_report(first_report(0xDF, 3, 0, {1, 2})), (Bytes{0, 0xDF, 3, 0, 0}));
  }
  {
    SCOPED_TRACE("61 bytes take one byte of a continuation");
    HIDResponseAssembler a(1);
    Bytes data = iota_bytes(61);
    EXPECT_EQ(a.add_report(first_report(0xC0, 1, 61, data)), std::nullopt);
    // The filler is 0xEE rather than zero, and just the byte at offset 1 belongs to the reply. The
    // size check below fails if more than the declared 61 bytes are taken.
    Bytes cont(65, 0xEE);
    cont[0] = 0;
    cont[1] = 61;
    auto reply = a.add_report(cont);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 5u + 61u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reply->begin() + 5));
    // Never complete twice: a duplicate of the reply is ignored.
    EXPECT_EQ(a.add_report(first_report(0xC0, 1, 61, data)), std::nullopt);
    EXPECT_EQ(a.add_report(cont), std::nullopt);
  }
  {
    SCOPED_TRACE("512 bytes are accepted");
    HIDResponseAssembler a(1);
    Bytes data = iota_bytes(512);
    std::optional<Bytes> reply = a.add_report(first_report(0xC0, 1, 512, data));
    // The first report carries 60 of the 512 bytes. The remaining 452 take eight continuations,
    // seven full ones and a last one at offset 508 with 4 bytes.
    for (std::size_t offset = 60; !reply; offset += 64) {
      Bytes cont(65, 0);
      std::copy_n(data.begin() + offset, std::min<std::size_t>(64, 512 - offset), cont.begin() + 1);
      reply = a.add_report(cont);
    }
    EXPECT_EQ(Bytes(reply->begin() + 5, reply->end()), data);
  }
  {
    SCOPED_TRACE("a continuation with another report id fails the read");
    HIDResponseAssembler a(1);
    // Declaring 100 bytes leaves 40 outstanding after the first report, so the assembler is still
    // waiting when the bad continuation arrives.
    a.add_report(first_report(0xC0, 1, 100));
    Bytes cont(65, 0);
    cont[0] = 2;
    EXPECT_THROW(a.add_report(cont), DLPC900ResponseError);
  }
}

TEST(Reassembly, ExtractResponsePayload) {
  struct Case {
    Bytes response;
    std::size_t min_length;
    const char* text;  // nullptr: accepted
  };
  // The checks are for a complete header, then for as many bytes as declared, then for the
  // caller's minimum. In the accepted case two bytes are declared and three arrive, so the payload
  // is 7, 8 and the trailing 9 is left out.
  const Case cases[] = {
      {{0, 0xC0, 1, 0}, 0, "Response to command 0x1A0A has a truncated header (4 bytes)."},
      {{0, 0xC0, 1, 3, 0, 1, 2},
       0,
       "Response to command 0x1A0A declares 3 data bytes but only 2 arrived."},
      {{0, 0xC0, 1, 0, 0},
       1,
       "Response to command 0x1A0A contains 0 data bytes; at least 1 required."},
      {{0, 0xC0, 1, 2, 0, 7, 8, 9}, 2, nullptr},
  };
  for (const auto& c : cases) {
    if (c.text) {
      try {
        extract_response_payload(c.response, 0x1A0A, c.min_length);
        ADD_FAILURE() << c.text;
      } catch (const DLPC900ResponseError& e) {
        EXPECT_STREQ(e.what(), c.text);
      }
    } else {
      EXPECT_EQ(extract_response_payload(c.response, 0x1A0A, c.min_length), (Bytes{7, 8}));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Read transactions against the virtual board

TEST(ReadTransaction, SequenceRollsOverAndGivenSequenceLeavesCounter) {
  VirtualBoard v;
  v.device->read_command(CMD_MAIN_STATUS);
  // An explicit sequence is reduced to one byte, 300 - 256 = 44, and does not advance the rolling
  // counter, so the next read goes out as 2.
  v.device->read_command(CMD_MAIN_STATUS, {}, 300);
  // These reads use 2 to 255 and fill log entries 2 to 255. The following one wraps to 0, not 1.
  for (int i = 0; i < 254; ++i) v.device->read_command(CMD_MAIN_STATUS);
  v.device->read_command(CMD_MAIN_STATUS);
  v.device->write_command(CMD_MAIN_STATUS);
  auto log = v.commands(CMD_MAIN_STATUS);
  ASSERT_EQ(log.size(), 258u);
  EXPECT_EQ(log[0].sequence, 1);
  EXPECT_EQ(log[1].sequence, 44);
  EXPECT_EQ(log[2].sequence, 2);
  EXPECT_EQ(log[255].sequence, 255);
  EXPECT_EQ(log[256].sequence, 0);  // the 256th rolling read
  EXPECT_EQ(log[257].flags, FLAG_WRITE);
  EXPECT_EQ(log[257].sequence, 1);  // writes always carry 1
}

TEST(ReadTransaction, RepliesSpanningReportsAndReadsWithData) {
  VirtualBoard v;
  Bytes big = iota_bytes(300);
  // The handler overwrites the first reply byte with the size of the request it received, so the
  // reply itself shows that all 100 bytes reached the board. The other 299 bytes are compared from
  // index 1 for that reason.
  v.board->on_command(0x0A20, [&](hid::VirtualCommandContext& ctx) {
    ctx.reply() = big;
    ctx.reply()[0] = static_cast<std::uint8_t>(ctx.command().data.size());
  });
  Bytes request = iota_bytes(100);  // a read that carries data spans two output reports
  Bytes reply = v.device->read_command(0x0A20, request);
  Bytes payload = extract_response_payload(reply, 0x0A20, 300);
  EXPECT_EQ(payload[0], 100);
  EXPECT_TRUE(std::equal(big.begin() + 1, big.end(), payload.begin() + 1));
  EXPECT_EQ(v.commands(0x0A20).at(0).data, request);
}

TEST(ReadTransaction, ReplyFaults) {
  struct Case {
    ReplyFault fault;
    const char* text;  // nullptr: the read still succeeds
  };
  const Case cases[] = {
      {ReplyFault::STALE_SEQUENCE, nullptr},
      {ReplyFault::DUPLICATE, nullptr},
      {ReplyFault::WRONG_REPORT_ID, "Unexpected HID report ID 0x01; expected 0x00."},
      {ReplyFault::ERROR_FLAG, "DLPC900 set the protocol error flag in its HID response."},
      {ReplyFault::OVERLONG_LENGTH,
       "DLPC900 response declares 513 data bytes; maximum supported is 512."},
  };
  // All cases share one board and connection. Each fault must therefore spoil a single reply and
  // leave nothing behind that disturbs the version read at the end of the loop.
  VirtualBoard v;
  for (const auto& c : cases) {
    v.board->inject_reply_fault(c.fault);
    if (c.text) {
      try {
        v.device->get_main_status();
        ADD_FAILURE() << c.text;
      } catch (const DLPC900ResponseError& e) {
        EXPECT_STREQ(e.what(), c.text);
      }
    } else {
      // For these two faults a good reply still arrives, and the read has to pick it out by its
      // sequence number.
      EXPECT_FALSE(v.device->get_main_status().at("sequencer_running"));
    }
    // A malformed reply leaves the connection usable.
    EXPECT_TRUE(v.device->is_connected());
    EXPECT_EQ(v.device->get_firmware_version(), "6.2.0");
  }
}

TEST(ReadTransaction, TimeOutDisconnects) {
  // A lost reply and a reply with a foreign sequence look the same to the reader: nothing matches
  // before the deadline, so both end in the same timeout.
  for (ReplyFault fault : {ReplyFault::DROP, ReplyFault::WRONG_SEQUENCE}) {
    // Only the faulted read runs on the short default; the others wait as long as they must.
    constexpr double patient = 10.0;
    VirtualBoard v(DLPC900::Options{.read_timeout_s = 0.05});
    // This read takes sequence 1, which is why the timeout text below names sequence 2. Its
    // explicit timeout overrides the 0.05 s default.
    v.device->read_command(CMD_MAIN_STATUS, {}, std::nullopt, patient);
    v.board->inject_reply_fault(fault);
    try {
      v.device->get_hardware_status();
      ADD_FAILURE();
    } catch (const DLPC900TimeoutError& e) {
      EXPECT_STREQ(e.what(),
                   "No matching reply to command 0x1a0a (sequence 2) within 0.05s. The HID "
                   "response stream was invalidated; reconnect required.");
    }
    // A timeout closes the connection, unlike a malformed reply, because a late answer could still
    // turn up in the stream. Later reads are refused until connect() is called again.
    EXPECT_FALSE(v.device->is_connected());
    try {
      v.device->get_main_status();
      ADD_FAILURE();
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Not connected. Call connect() first.");
    }
    // The sequence belongs to the object: a new connection goes on from where it was (the
    // refused read above used up 3).
    v.device->connect();
    // Emptying the log makes entry 0 the first read of the new connection. Its sequence is 4: 1
    // succeeded, 2 timed out and 3 was used up by the refused read.
    v.board->clear_command_log();
    v.device->read_command(CMD_MAIN_STATUS, {}, std::nullopt, patient);
    EXPECT_EQ(v.commands(CMD_MAIN_STATUS).at(0).sequence, 4);
  }
}

TEST(ReadTransaction, UnpluggedBoardFailsTheSendAndGoesInactive) {
  VirtualBoard v;
  v.board->unplug();
  EXPECT_FALSE(v.device->is_connected());
  // After an unplug both directions fail with the HID layer's own error, so callers have to handle
  // HidError as well as the DLPC900 errors.
  EXPECT_THROW(v.device->get_main_status(), hid::HidError);
  EXPECT_THROW(v.device->write_command(CMD_PATTERN_START_STOP, Bytes{0}), hid::HidError);
}

TEST(ReadTransaction, UnsolicitedReportsAreDropped) {
  ScopedLogCapture log;
  VirtualBoard v;
  // The report is well formed and carries sequence 1, the number the first rolling read will use.
  // With no read waiting it has to be discarded at once, or it could be taken for the answer to
  // that read.
  v.device->on_hid_report(first_report(0xC0, 1, 1, {1}));
  EXPECT_TRUE(log->contains("Ignoring unsolicited DLPC900 HID report"));
  EXPECT_EQ(v.device->get_dmd_info().model, DMDModel::DLP6500);
}

// A reply sent twice must never be handed to the read that follows: every read returns the value
// that the board held when it answered that read.
TEST(ReadTransaction, DuplicateRepliesNeverReachTheNextRead) {
  VirtualBoard v;
  v.board->add_register(0x0A21, {0});
  // The register holds a new value in each round, so a leftover copy of the previous reply would
  // show up as i - 1. Stopping at 200 keeps the values distinct within one byte.
  for (int i = 1; i <= 200; ++i) {
    v.board->update_state([&](hid::VirtualDlpc900::State& s) {
      s.registers[0x0A21] = {static_cast<std::uint8_t>(i)};
    });
    v.board->inject_reply_fault(ReplyFault::DUPLICATE);
    ASSERT_EQ(extract_response_payload(v.device->read_command(0x0A21), 0x0A21, 1)[0],
              static_cast<std::uint8_t>(i));
  }
}

// ---------------------------------------------------------------------------------------------
// Status, errors and read-back

TEST(StatusDecoding, FixedKeysInOrder) {
  // Lists keys in iteration order, set or not, so that both the presence and the order of the
  // flags are pinned.
  auto keys = [](const StatusFlags& f) {
    std::vector<std::string> k;
    for (const auto& [key, value] : f) k.push_back(key);
    return k;
  };
  auto on = [](const StatusFlags& f) {
    std::vector<std::string> k;
    for (const auto& [key, value] : f)
      if (value) k.push_back(key);
    return k;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(decode_hardware_status(0)),
            (V{"init_ok", "incompatible_dmd", "dmd_reset_error", "forced_swap_error",
               "secondary_controller_present", "sequencer_abort", "sequencer_error"}));
  EXPECT_EQ(on(decode_hardware_status(0x41)), (V{"init_ok", "sequencer_abort"}));
  // Bit 0x20 belongs to no hardware flag, which is why 0xFF below yields seven names and not
  // eight.
  EXPECT_EQ(on(decode_hardware_status(0x20)), V{});
  EXPECT_EQ(on(decode_hardware_status(0xFF)).size(), 7u);
  // Bit 0 alone decides the memory test result: 0xFE sets every other bit and the flag stays
  // false, but its key is still present.
  EXPECT_EQ(keys(decode_system_status(0xFE)), V{"memory_test_passed"});
  EXPECT_EQ(on(decode_system_status(0xFE)), V{});
  EXPECT_EQ(keys(decode_main_status(0)),
            (V{"dmd_parked", "sequencer_running", "video_frozen", "video_source_locked"}));
  EXPECT_EQ(on(decode_main_status(0x03)), (V{"dmd_parked", "sequencer_running"}));
  // 0xF8 sets bits 3 to 7, yet one flag comes out: bits above 3 have no meaning in the main
  // status.
  EXPECT_EQ(on(decode_main_status(0xF8)), V{"video_source_locked"});
  // Asking for a key of another status byte throws instead of returning false, so a mistyped name
  // cannot pass for a cleared flag.
  EXPECT_THROW(decode_main_status(0).at("init_ok"), KeyError);
  auto map = decode_main_status(0x02).as_map();
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map.items()[1].first.as_text(), "sequencer_running");
  EXPECT_TRUE(map.at("sequencer_running").as_bool());

  // The same bytes now travel through real reads, which ties each getter to its own decoder and
  // state field.
  VirtualBoard v;
  v.board->update_state([](auto& s) {
    s.hardware_status = 0x41;
    s.system_status = 0x01;
    s.main_status = 0x03;
  });
  EXPECT_EQ(v.device->get_hardware_status(), decode_hardware_status(0x41));
  EXPECT_TRUE(v.device->get_system_status().at("memory_test_passed"));
  EXPECT_EQ(v.device->get_main_status(), decode_main_status(0x03));
}

TEST(Identity, FirmwareVersion) {
  struct Case {
    std::uint16_t patch;
    std::uint8_t minor, major;
    const char* text;
  };
  // The patch number is 16 bits wide; 256 would read as 0 if its high byte were lost. One device
  // reports all three versions in turn, so the version is read anew on each call.
  const Case cases[] = {{1, 2, 6, "6.2.1"}, {256, 0, 7, "7.0.256"}, {0, 2, 6, "6.2.0"}};
  VirtualBoard v;
  for (const auto& c : cases) {
    v.board->update_state([&](auto& s) {
      s.version_patch = c.patch;
      s.version_minor = c.minor;
      s.version_major = c.major;
    });
    EXPECT_EQ(v.device->get_firmware_version(), c.text);
  }
}

TEST(Identity, DmdInfo) {
  struct Case {
    Bytes reply;
    DMDInfo info;
  };
  // The first byte is the model code and the rest is the tag, which ends at the first 0x00 or
  // 0xFF. Codes 7 and 0 map to UNKNOWN but keep their raw number. 0xC8 followed by '1' is not
  // valid UTF-8, so it becomes the replacement character EF BF BD. That literal is split because a
  // hex escape would otherwise absorb the digit 1.
  const Case cases[] = {
      {{1}, {1, DMDModel::DLP6500, ""}},
      {{1, 'D', 'L', 'P', 0xFF, 0xFF, 'X'}, {1, DMDModel::DLP6500, "DLP"}},
      {{2, 'A', 0, 'B', 0xFF}, {2, DMDModel::DLP9000, "A"}},
      {{5, 'v', 0xC8, '1'},
       {5, DMDModel::DLP5500,
        "v\xEF\xBF\xBD"
        "1"}},
      {{7, 'x'}, {7, DMDModel::UNKNOWN, "x"}},
      {{0}, {0, DMDModel::UNKNOWN, ""}},
  };
  VirtualBoard v;
  Bytes reply;
  // The handler captures reply by reference, so assigning a new value before each call is enough
  // to change the board's answer.
  v.board->on_command(CMD_GET_FIRMWARE_INFO,
                      [&](hid::VirtualCommandContext& ctx) { ctx.reply() = reply; });
  for (const auto& c : cases) {
    reply = c.reply;
    EXPECT_EQ(v.device->get_dmd_info(), c.info);
  }
  // Tags are cut at 32 bytes.
  reply = Bytes(40, 'a');
  // Byte 0 becomes the model code, which leaves 39 letters for the tag, seven more than are kept.
  reply[0] = 1;
  EXPECT_EQ(v.device->get_dmd_info().firmware_tag, std::string(32, 'a'));
  EXPECT_EQ(to_string(DMDModel::UNKNOWN), "Unknown");
  EXPECT_EQ(to_string(DMDModel::DLP500YX), "DLP500YX");
}

TEST(ErrorCodes, RaiseForErrorReadsTheDescriptionOnlyForNonZeroCodes) {
  VirtualBoard v;
  v.device->raise_for_error();
  // With code zero the single logged command is the read of the code; no description is requested
  // and nothing is thrown.
  EXPECT_EQ(v.board->command_log().size(), 1u);

  v.board->update_state([](auto& s) {
    s.error_code = 9;
    s.error_description = "Invalid BMP compression type";
  });
  v.board->clear_command_log();
  try {
    v.device->raise_for_error("upload_all_otf_images", 0x1A2B);
    ADD_FAILURE();
  } catch (const DLPC900CommandError& e) {
    EXPECT_EQ(e.code(), 9);
    EXPECT_STREQ(e.what(),
                 "DLPC900 error 9: Invalid BMP compression type [upload_all_otf_images, 0x1A2B]");
  }
  auto log = v.board->command_log();
  ASSERT_EQ(log.size(), 2u);
  // The code is read first and decides whether the description is needed, so a failure costs two
  // reads and success costs one.
  EXPECT_EQ(log[0].opcode, CMD_READ_ERROR_CODE);
  EXPECT_EQ(log[1].opcode, CMD_READ_ERROR_DESCRIPTION);

  // A handler that leaves the reply untouched produces an answer without data. That must raise an
  // error, because treating it as code 0 would hide a failure.
  v.board->on_command(CMD_READ_ERROR_CODE, [](hid::VirtualCommandContext&) {});
  try {
    v.device->get_error_code();
    ADD_FAILURE();
  } catch (const DLPC900ResponseError& e) {
    EXPECT_STREQ(e.what(),
                 "Response to command 0x0100 contains 0 data bytes; at least 1 required.");
  }
}

TEST(ErrorCodes, WriteCommandChecked) {
  VirtualBoard v;
  v.board->add_register(0x1A31, Bytes(6, 0), 6);
  Bytes lut{1, 0, 0, 0, 0, 0};
  v.device->write_command_checked(0x1A31, lut, "configure_pattern_lut");
  EXPECT_EQ(v.board->state().registers.at(0x1A31), lut);

  // The write itself does not report the refusal. The checked call finds code 7 by reading the
  // error state afterwards, then adds the operation name and opcode to the message.
  v.board->inject_error_after(0x1A31, 7);
  try {
    v.device->write_command_checked(0x1A31, lut, "configure_pattern_lut");
    ADD_FAILURE();
  } catch (const DLPC900CommandError& e) {
    EXPECT_STREQ(e.what(),
                 "DLPC900 error 7: Item referred by the parameter is not present "
                 "[configure_pattern_lut, 0x1A31]");
    EXPECT_EQ(e.operation(), "configure_pattern_lut");
    EXPECT_EQ(e.command(), 0x1A31);
  }
  // A refusal stays until the code is read, so one check covers a batch of plain writes.
  v.device->write_command(0x0A99);
  // This write is acceptable to the board and still does not clear the code 3 left by the unknown
  // opcode before it.
  v.device->write_command(0x1A31, lut);
  EXPECT_EQ(v.device->get_error_code(), 3);
  // The description can still be read after its code has been fetched. raise_for_error depends on
  // that, since it reads in this order.
  EXPECT_EQ(v.device->get_error_description(), "Invalid command number");
  EXPECT_EQ(v.device->get_error_code(), 0);
}

// ---------------------------------------------------------------------------------------------
// Connection and writer selection

TEST(Connection, FindingTheControlInterface) {
  auto board = hid::VirtualDlpc900::create();
  DLPC900 device(DLPC900::Options{.hid = board});
  board->unplug();
  try {
    device.connect();
    ADD_FAILURE();
  } catch (const DLPC900OpenError&) {
    // The open error is caught first so that it fails the test even if its type also counts as a
    // DLPC900NotFoundError.
    ADD_FAILURE() << "not found expected";
  } catch (const DLPC900NotFoundError& e) {
    EXPECT_STREQ(e.what(),
                 "No available DLPC900 HID device found (VID=0x0451, PID=0xc900). Check USB cable "
                 "and power, then close every other Quorvel instance and the TI GUI before "
                 "retrying. An occupied MI_00 interface can be hidden by the HID backend.");
  }
  board->replug();
  // The interface is listed again but refuses to open, which must give a different error from a
  // missing device.
  board->set_open_failure(true);
  try {
    device.connect();
    ADD_FAILURE();
  } catch (const DLPC900OpenError& e) {
    EXPECT_STREQ(e.what(),
                 "DLPC900 MI_00 was found but could not be opened. Close the TI GUI and any "
                 "other DMD controller, then retry.");
  }
  // The same object connects after two failed attempts, so a failed connect() must leave no state
  // that blocks the next one.
  board->set_open_failure(false);
  device.connect();
  EXPECT_TRUE(device.is_connected());
  device.disconnect();
  device.disconnect();  // safe twice
  EXPECT_FALSE(device.is_connected());

  // This board offers interfaces 1 and 2 but not 0. The device counts as found, so the result is
  // an open error that lists what was detected, not the not-found error.
  auto other = hid::VirtualDlpc900::create({.interfaces = {1, 2}});
  DLPC900 elsewhere(DLPC900::Options{.hid = other});
  try {
    elsewhere.connect();
    ADD_FAILURE();
  } catch (const DLPC900OpenError& e) {
    EXPECT_STREQ(e.what(),
                 "DLPC900 was found, but the MI_00 HID control interface was not. Detected "
                 "interfaces: virtual-dlpc900/VIRTUAL0001/1, virtual-dlpc900/VIRTUAL0001/2");
  }
}

// Saves DLPC900_HID_BACKEND before a test and puts it back afterwards. The environment belongs to
// the whole process, so a changed value would otherwise leak into later tests that construct a
// DLPC900.
class BackendEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied into a string because the pointer from getenv may become invalid once
    // setenv changes the variable.
    if (const char* v = std::getenv("DLPC900_HID_BACKEND")) saved_ = v;
  }
  void TearDown() override {
    if (saved_)
      setenv("DLPC900_HID_BACKEND", saved_->c_str(), 1);
    else
      unsetenv("DLPC900_HID_BACKEND");
  }
  // Empty means that the variable did not exist; TearDown then removes it instead of defining it
  // with an empty value.
  std::optional<std::string> saved_;
};

TEST_F(BackendEnv, EnvironmentSelectsTheWriterAndConnectFallsBack) {
  unsetenv("DLPC900_HID_BACKEND");
  EXPECT_EQ(DLPC900().requested_transfer_backend(), "compatible");
  // The backend name is matched without regard to case, and "compat" is accepted as a short form
  // of "compatible".
  setenv("DLPC900_HID_BACKEND", "Compat", 1);
  EXPECT_EQ(DLPC900().requested_transfer_backend(), "compatible");
  // The value stays set for the constructor-argument check further down, where reading it would
  // throw as it does here.
  setenv("DLPC900_HID_BACKEND", "usb", 1);
  try {
    // The variable is read and checked during construction, so a bad name fails here, before any
    // connect().
    DLPC900 refused;
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown HID transfer backend: 'usb'");
  }
  // A constructor argument wins over the environment.
  EXPECT_EQ(
      DLPC900(DLPC900::Options{.transfer_backend = "compatible"}).requested_transfer_backend(),
      "compatible");

  // Surrounding blanks and case are ignored, and "native" stands for windows_overlapped. The
  // fallback expected below applies to platforms other than Windows.
  setenv("DLPC900_HID_BACKEND", " Native ", 1);
  // The capture has to exist before the board, because VirtualBoard connects while it is being
  // constructed and the fallback warning is logged then.
  ScopedLogCapture log;
  VirtualBoard v;
  // The requested name is kept even though another writer is active, so callers can tell a
  // fallback from a choice.
  EXPECT_EQ(v.device->requested_transfer_backend(), "windows_overlapped");
  EXPECT_EQ(v.device->active_transfer_backend(), "compatible");
  EXPECT_EQ(v.device->transfer_backend_fallback_reason(),
            "Windows overlapped HID backend is only available on Windows");
  EXPECT_TRUE(log->contains(
      "Native overlapped HID writer unavailable; using compatibility backend: Windows overlapped "
      "HID backend is only available on Windows"));
  EXPECT_EQ(v.device->get_firmware_version(), "6.2.0");
  v.device->disconnect();
  EXPECT_TRUE(v.device->transfer_backend_fallback_reason());  // kept until the next connect
}

TEST(Connection, NativeWriteTimeoutMustBePositiveAndFinite) {
  // NaN needs its own check since every ordering comparison with it is false, so a bare test for
  // values at or below zero would let it through. The compatible writer is requested here, which
  // shows that the timeout is validated even when the native writer is not asked for.
  for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL}) {
    try {
      DLPC900 d(DLPC900::Options{.transfer_backend = "compat", .native_write_timeout_s = bad});
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "native_write_timeout_s must be a positive finite value");
    }
  }
}

}  // namespace
}  // namespace dlpc900
