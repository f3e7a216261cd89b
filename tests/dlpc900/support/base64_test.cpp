/*
 * Pins the Base64 encoders and strict decoders in both the standard and the URL-safe alphabet.
 * Encoders are compared with fixed text, while decoders must return exactly the encoded bytes or
 * refuse the input. No state passes between the tests.
 */
#include "dlpc900/support/base64.hpp"

#include <gtest/gtest.h>

namespace dlpc900::support {
namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  for (std::string_view plain : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    const std::string text = base64_encode(plain);
    auto back = base64_decode_strict(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  // The bits 111110 111111 1111 are filled up to indices 62, 63 and 60, so two bytes reach both
  // '+' and '/'.
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff")), "+/8=");
}

TEST(Base64, UrlSafeAlphabetKeepsPadding) {
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_urlsafe_encode(bytes), "-_-_");
  EXPECT_EQ(base64_urlsafe_encode(std::span(bytes, 2)), "-_8=");
}

TEST(Base64, StrictDecoderRefusesWhatLenientOnesSkip) {
  for (std::string_view bad :
       {"Zm8", "Zm8==", "Zm==Zm8=", "Zm8=\n", " Zm8=", "Zm 8=", "Zm9v\r\n",
        "Z===", "====", "Zm9v====", "Zm8=Zm8=", "Zm-_", "Zm9v\xc3\xa9", "Zm8=A"}) {
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  }
  EXPECT_TRUE(base64_decode_strict("Zm9vYg=="));
  // Bits below the last whole byte must be zero: only the encoder's own text is accepted.
  for (std::string_view bad : {"PPP=", "Zm9=", "Zh==", "QR=="})
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  // In "PPM=" the M is 12, 001100, whose two spare low bits are zero; the last P in "PPP=" is
  // 001111 and leaves them set.
  for (std::string_view good : {"PPM=", "Zg==", "QQ=="}) EXPECT_TRUE(base64_decode_strict(good));
}

TEST(Base64, UrlSafeAlphabetKeepsPaddingAndStrictness) {
  const std::vector<std::uint8_t> data = {0xfb, 0xff, 0xbf, 0x3e};
  EXPECT_EQ(base64_urlsafe_encode(data), "-_-_Pg==");
  EXPECT_EQ(base64_urlsafe_decode_strict("-_-_Pg=="), data);
  for (std::string_view bad : {"+/+/Pg==", "-_-_Pg", "-_-_Pg=", "-_-_ Pg==", "-_-_Pg==\n"})
    EXPECT_FALSE(base64_urlsafe_decode_strict(bad)) << bad;
  // Empty text is valid and yields an empty value, not a refusal.
  EXPECT_EQ(base64_urlsafe_decode_strict(""), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace dlpc900::support
