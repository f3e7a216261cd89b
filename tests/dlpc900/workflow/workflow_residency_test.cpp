// The residency record: connection generations, invalidation and the reuse plan.

#include "dlpc900/workflow_residency.hpp"

#include <gtest/gtest.h>

#include "dlpc900/support/hashing.hpp"

namespace dlpc900::workflow {
namespace {

using Keys = std::vector<std::string>;

// Rows built here differ only in index, exposure and image; the remaining fields keep their
// defaults, so they can't affect the comparisons in the tests below.
PatternDisplayLUTDefinition row(int lut_index, std::int64_t exposure_us, int image = 0) {
  return PatternDisplayLUTDefinition(
      {.lut_index = lut_index, .exposure_us = exposure_us, .image_pattern_index = image});
}

TEST(Residency, FreshRecordAndConnectionGenerations) {
  OTFDeviceResidency residency;
  // The whole map is compared, so a key added to or dropped from the snapshot fails here too.
  EXPECT_EQ(residency.snapshot(), (support::Map{{"connection_generation", 0},
                                                {"valid", false},
                                                {"image_keys", support::List{}},
                                                {"default_lut_entries", 0},
                                                {"last_invalidation_reason", "not connected"}}));
  const std::vector<PatternDisplayLUTDefinition> rows{row(0, 1000)};
  EXPECT_EQ(residency.plan(Keys{"A"}, rows).mode, "full_upload");

  // Fills the record first, so that the reconnects have something to forget; on a still empty
  // record the checks below would prove nothing.
  residency.mark_default_lut(Keys{"A"}, rows);
  EXPECT_EQ(residency.begin_connection(), 1);
  EXPECT_EQ(residency.begin_connection(), 2);
  EXPECT_EQ(residency.connection_generation(), 2);
  const support::Map snap = residency.snapshot();
  EXPECT_EQ(snap.at("valid"), false);
  EXPECT_EQ(snap.at("image_keys"), support::List{});
  EXPECT_EQ(snap.at("last_invalidation_reason"), "USB connected/reconnected");
  // The same keys and rows as were marked: only the new connection forces the upload.
  EXPECT_EQ(residency.plan(Keys{"A"}, rows).mode, "full_upload");
}

TEST(Residency, PlansReuseOfResidentImagesAndRows) {
  OTFDeviceResidency residency;
  // Rows 1 and 3 show the same thing (2000 us, image 0), which gives the plan a tie to resolve.
  const std::vector<PatternDisplayLUTDefinition> defaults{row(0, 1000, 0), row(1, 2000, 0),
                                                          row(2, 3000, 1), row(3, 2000, 0)};
  residency.mark_default_lut(Keys{"A", "B"}, defaults);
  EXPECT_EQ(residency.snapshot().at("default_lut_entries"), 4);
  EXPECT_EQ(residency.snapshot().at("image_keys"), (support::List{"A", "B"}));

  // The list in a decision holds, for each requested row in order, the index of the resident row
  // that shows the same. In the first case 3000 us of image 1 is resident row 2 and 1000 us of
  // image 0 is row 0, hence {2, 0}.
  struct Case {
    Keys keys;
    std::vector<PatternDisplayLUTDefinition> rows;
    OTFReuseDecision decision;
  };
  const Case cases[] = {
      // The LUT index of a requested row does not matter, only what it shows.
      {{"A", "B"}, {row(0, 3000, 1), row(1, 1000, 0)}, {"lut_reorder", {2, 0}}},
      {{"A", "B"}, defaults, {"lut_reorder", {0, 1, 2, 1}}},  // equal rows: lowest index
      {{"B", "A"}, {row(0, 3000, 1)}, {"full_upload", {}}},
      {{"A"}, {row(0, 1000, 0)}, {"full_upload", {}}},
      {{"A", "B"}, {row(0, 3000, 1), row(1, 4000, 0)}, {"lut_only", {}}},
  };
  // Image keys must match in number and order, since a row refers to its image by position:
  // swapped keys or a subset need a full upload. With matching keys, one row that is not resident
  // (4000 us) is enough to give lut_only with no indices.
  for (const Case& c : cases) EXPECT_EQ(residency.plan(c.keys, c.rows), c.decision);

  residency.invalidate("single-frame OTF upload");
  // These arguments planned as lut_reorder in the table above.
  EXPECT_EQ(residency.plan(Keys{"A", "B"}, defaults).mode, "full_upload");
  EXPECT_EQ(residency.snapshot().at("last_invalidation_reason"), "single-frame OTF upload");
  EXPECT_EQ(residency.snapshot().at("default_lut_entries"), 0);
}

TEST(Residency, AMarkAppliesOnlyInTheEpochItPlannedIn) {
  OTFDeviceResidency residency;
  const std::vector<PatternDisplayLUTDefinition> rows{row(0, 1000)};
  // A run takes the epoch from its own invalidation, or reads it before it plans.
  const std::int64_t planned = residency.invalidate("single-frame OTF upload");
  EXPECT_EQ(residency.epoch(), planned);
  // Moves the epoch past the planned one, so the mark below comes too late.
  residency.invalidate("display mode changed");  // from the GUI thread, during the run
  // A refused mark returns false and leaves the record as the later invalidation set it, reason
  // included.
  EXPECT_FALSE(residency.mark_default_lut(Keys{"A"}, rows, planned));
  EXPECT_EQ(residency.snapshot().at("valid"), false);
  EXPECT_EQ(residency.snapshot().at("image_keys"), support::List{});
  EXPECT_EQ(residency.snapshot().at("last_invalidation_reason"), "display mode changed");

  EXPECT_TRUE(residency.mark_default_lut(Keys{"A"}, rows, residency.epoch()));
  EXPECT_EQ(residency.plan(Keys{"A"}, rows).mode, "lut_reorder");
  // A new connection is an invalidation too; a mark without an epoch always applies.
  const std::int64_t before = residency.epoch();
  residency.begin_connection();
  EXPECT_FALSE(residency.mark_default_lut(Keys{"A"}, rows, before));
  // Without an epoch nothing guards against an invalidation in between, so a run that can be
  // overtaken has to pass the one it planned in.
  EXPECT_TRUE(residency.mark_default_lut(Keys{"A"}, rows));
  EXPECT_EQ(residency.snapshot().at("valid"), true);
}

TEST(Residency, KeysOfRowsAndImages) {
  const auto payload = row(7, 1000, 3).to_bytes();
  // The key is the row's payload without its first two bytes. Rows 7 and 0 below get equal keys,
  // so a row can be recognised wherever it sits in the LUT.
  EXPECT_EQ(_lut_semantic_key(row(7, 1000, 3)),
            std::vector<std::uint8_t>(payload.begin() + 2, payload.end()));
  EXPECT_EQ(_lut_semantic_key(row(7, 1000, 3)), _lut_semantic_key(row(0, 1000, 3)));

  const EncodedOTFImage image =
      encode_single_bit_pattern_uncompressed(support::Image(4, 2, support::ImageMode::Bit1), false);
  // The tag's bytes and a zero that separates them from the image blob; the key is the SHA-256 of
  // the whole.
  std::vector<std::uint8_t> text{'d', 'l', 'p', 'c', '9', '0', '0', '-', 'r',
                                 'e', 's', 'i', 'd', 'e', 'n', 't', '-', 's',
                                 'i', 'n', 'g', 'l', 'e', '-', 'v', '1', 0};
  text.insert(text.end(), image.blob().begin(), image.blob().end());
  EXPECT_EQ(_resident_image_key("dlpc900-resident-single-v1", image), support::sha256_hex(text));
  // The tag is part of the hash, so one blob under two tags gives two keys.
  EXPECT_NE(_resident_image_key("dlpc900-resident-image-v1", image), support::sha256_hex(text));
}

}  // namespace
}  // namespace dlpc900::workflow
