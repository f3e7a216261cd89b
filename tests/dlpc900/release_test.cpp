/*
 * Pins the release constants, the about text and the output of the release command. Constants are
 * compared with values rebuilt from their base constants, so a derived address that drifts from
 * its root fails. The command runs in-process through run(), which hands exit code and both
 * streams to the assertions. The about text depends on APP_VERSION, mutable state shared by the
 * whole process.
 */
#include "dlpc900/release.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace dlpc900::release {
namespace {

struct CommandRun {
  int code;
  std::string out;
  std::string err;
};

// Arguments exclude the program name: an empty list is a call without options.
CommandRun run(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int code = main(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(ReleaseRecord, DerivedAddressesAndBrandingFollowTheBaseValues) {
  EXPECT_EQ(VERSION, "0.19.3");
  EXPECT_EQ(APP_EXE_NAME, "Quorvel.exe");
  EXPECT_EQ(COMPANY_NAME_EN, COMPANY_NAME);
  EXPECT_TRUE(PUBLISHER_URL.starts_with("https://"));
  EXPECT_EQ(PUBLISHER_URL.find('/', 8), std::string_view::npos);
  EXPECT_EQ(SUPPORT_URL, std::string(PUBLISHER_URL) + "/quorvel/support");
  EXPECT_TRUE(UPDATE_SITE_ROOT.starts_with("https://"));
  EXPECT_TRUE(UPDATE_SITE_ROOT.ends_with("/quorvel/v1"));
  EXPECT_EQ(UPDATE_MANIFEST_URL, std::string(UPDATE_SITE_ROOT) + "/channels/stable/manifest.json");
  EXPECT_EQ(UPDATE_MANIFEST_SIGNATURE_URL, std::string(UPDATE_MANIFEST_URL) + ".sig");
  EXPECT_EQ(UPDATE_ARTIFACT_BASE_URL, std::string(UPDATE_SITE_ROOT) + "/releases");
  EXPECT_EQ(RELEASE_MANIFEST_URL, UPDATE_MANIFEST_URL);
  EXPECT_TRUE(UPDATE_MANIFEST_PUBLIC_KEYS.empty());
  EXPECT_TRUE(UPDATE_APPROVED_PUBLISHER_CERT_SHA256.empty());
  EXPECT_EQ(INSTALLER_DEFAULT_DIR, "{autopf}\\Quorvel");
  EXPECT_EQ(ABOUT_BODY, std::string(PRODUCT_TAGLINE) + "\n\n© " + std::to_string(COPYRIGHT_YEAR) +
                            " Corvantis");
}

TEST(ReleaseRecord, AboutTextNamesTheReportedVersionDirectlyAfterTheLetterV) {
  EXPECT_EQ(about_text(),
            "Quorvel v0.19.3\n\nDLP6500 图案光刺激与光遗传实验平台\n\n© 2026 Corvantis");
  APP_VERSION.set("0.18.6");
  EXPECT_TRUE(about_text().starts_with("Quorvel v0.18.6\n"));
  // Puts the shared version back, or later tests in this process would see 0.18.6.
  APP_VERSION.set(std::string(VERSION));
}

TEST(ReleaseCommand, PrintsTheVersionOrTheBatchFieldsAndRefusesAnythingElse) {
  EXPECT_EQ(run({}).out, "0.19.3\n");

  const CommandRun batch = run({"--batch"});
  EXPECT_EQ(batch.code, 0);
  const std::string expected =
      "VERSION=0.19.3\nPRODUCT_NAME=Quorvel\nPRODUCT_ID=quorvel\nAPP_EXE_NAME=Quorvel.exe\n"
      "PACKAGE_SLUG=Quorvel\nPUBLISHER_URL=" +
      std::string(PUBLISHER_URL) + "\nSUPPORT_URL=" + std::string(SUPPORT_URL) +
      "\nUPDATE_CHANNEL=stable\nUPDATE_MANIFEST_URL=" + std::string(UPDATE_MANIFEST_URL) +
      "\nUPDATE_ARTIFACT_BASE_URL=" + std::string(UPDATE_ARTIFACT_BASE_URL) +
      "\nUPDATE_WEB_URL=" + std::string(UPDATE_WEB_URL) +
      "\nUPDATE_BASE_URL=" + std::string(UPDATE_BASE_URL) + "\n";
  EXPECT_EQ(batch.out, expected);
  // With a signed plain char, bytes from 0x80 up would be negative and pass this check; unsigned
  // char prevents that.
  for (unsigned char c : batch.out) EXPECT_LT(c, 0x80);

  const CommandRun help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--batch     print KEY=VALUE lines for the packaging script"),
            std::string::npos);

  // A valid flag does not excuse an extra argument, and "--bat" is not taken as short for
  // "--batch".
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--batch", "extra"}, {"batch"}, {"--bat"}}) {
    const CommandRun refused = run(args);
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("usage: quorvel-release [-h] [--batch]\n"));
    // For {"--batch", "extra"} the message must list "extra" first, not the recognized flag.
    EXPECT_NE(refused.err.find("error: unrecognized arguments: " + args.back()), std::string::npos);
  }
}

}  // namespace
}  // namespace dlpc900::release
