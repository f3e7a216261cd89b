// Entry point of the GUI tests: a real QuorvelApplication on the offscreen platform (so the
// application-wide failure handler is in place), in a process whose home, XDG folders and
// LOCALAPPDATA are private and removed at the end, with a prompt handler that fails the running
// test on any prompt a test did not script. The pages find their plug-ins (the test interlock
// controller and power meter) in the tests' own plug-in root, not beside the program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <filesystem>
#include <memory>
#include <string>

#include "dlpc900/gui/app.hpp"
#include "dlpc900/gui/prompts.hpp"
#include "dlpc900/support/plugins.hpp"
#include "private_home.hpp"

namespace {

class UnscriptedPrompts : public dlpc900::gui::PromptHandler {
 public:
  dlpc900::gui::PromptAnswer answer(const dlpc900::gui::PromptRequest& request) override {
    ADD_FAILURE() << "unscripted prompt: " << dlpc900::gui::prompt_kind_name(request.kind) << " \""
                  << request.title.toStdString() << "\": " << request.text.toStdString();
    return dlpc900::gui::default_answer(request);
  }
};

// A process started by a test (a death test's child) makes its folders inside its parent's, which
// the parent removes.
std::filesystem::path make_private_root() {
  const char* parent = getenv("QUORVEL_GUI_TEST_ROOT");
  std::string templ =
      ((parent ? std::filesystem::path(parent) : std::filesystem::temp_directory_path()) /
       "quorvel-gui-XXXXXX")
          .string();
  if (!mkdtemp(templ.data())) std::abort();
  const std::filesystem::path root = templ;
  if (!parent) setenv("QUORVEL_GUI_TEST_ROOT", root.c_str(), 1);
  dlpc900::testing::use_private_home(root);
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::filesystem::path root = make_private_root();
  int code = 0;
  {
    dlpc900::gui::QuorvelApplication app(argc, argv);
    dlpc900::support::set_plugin_root(
        (QCoreApplication::applicationDirPath() + "/test_plugins/gui").toStdString());
    dlpc900::gui::set_prompt_handler(std::make_shared<UnscriptedPrompts>());
    ::testing::InitGoogleTest(&argc, argv);
    code = RUN_ALL_TESTS();
    dlpc900::gui::set_prompt_handler(nullptr);
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return code;
}
