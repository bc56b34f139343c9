// The dialogs as the shipped program has them (compiled without BC_TEST_SEAMS): with both test
// variables naming answer files, a picker's dialog and a yes/no box still wait for the user, and
// only the user's own answer comes back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/shell/dialogs.hpp"

namespace bc::desktop::shell {
namespace {

// Safe to call from each test: the application is made once. QApplication keeps references to argc
// and argv, so they are static.
void make_app() {
  static int argc = 1;
  static char name[] = "dialogs_product_test";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (!qApp) {
    static QApplication* instance = new QApplication(argc, argv);  // never destroyed
    // Closing a test's only dialog would otherwise ask the application to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    (void)instance;
  }
}

// The first visible top-level widget of the given type, or null. Visibility matters because a
// closed dialog can stay in the list until its deferred deletion runs.
template <class Widget>
Widget* shown() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* typed = qobject_cast<Widget*>(w); typed && typed->isVisible()) return typed;
  }
  return nullptr;
}

// Gives up silently after 2000 rounds, at least 2 seconds given the 1 ms sleep in each, so callers
// check the outcome themselves.
template <class Done>
void pump_until(Done done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs the events a seam's answer would have been posted as (a zero-delay timer after show).
void drain_posted() {
  for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents);
}

// Plants an answer for both kinds of dialog before each test, so a build that read the variables
// would answer by itself and fail the checks.
class ProductDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    make_app();
    const auto dir = std::filesystem::temp_directory_path();
    picker_file_ = dir / "bc-product-picker-answers.json";
    prompt_file_ = dir / "bc-product-prompt-answers";
    { std::ofstream(picker_file_) << R"(["/tmp/planted"])"; }
    { std::ofstream(prompt_file_) << "yes"; }
    ::setenv(kPickerAnswersVariable, picker_file_.c_str(), 1);
    ::setenv(kPromptAnswersVariable, prompt_file_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(kPickerAnswersVariable);
    ::unsetenv(kPromptAnswersVariable);
    std::filesystem::remove(picker_file_);
    std::filesystem::remove(prompt_file_);
  }
  std::filesystem::path picker_file_;
  std::filesystem::path prompt_file_;
};

TEST_F(ProductDialogs, APickerIgnoresTheAnswerFileAndWaitsForTheUser) {
  DialogPicker picker;
  std::atomic<int> answers{0};
  // Starts with a value, so an empty result at the end shows that the callback ran and delivered a
  // cancel.
  std::optional<std::vector<std::string>> got{std::vector<std::string>{"untouched"}};
  picker.pick(commands::PickMode::files, [&](std::optional<std::vector<std::string>> chosen) {
    got = std::move(chosen);
    ++answers;
  });
  // pick only queues the opening; the dialog appears once events are processed here.
  pump_until([] { return shown<QFileDialog>() != nullptr; });
  QFileDialog* dialog = shown<QFileDialog>();
  ASSERT_NE(dialog, nullptr);
  drain_posted();
  EXPECT_EQ(answers.load(), 0) << "the answer file was read";
  // Looked up again because a dialog that was already answered may be deleted, leaving the pointer
  // dangling.
  if (shown<QFileDialog>() == dialog) dialog->reject();
  pump_until([&] { return answers.load() > 0; });
  EXPECT_EQ(answers.load(), 1);
  EXPECT_FALSE(got.has_value());
}

TEST_F(ProductDialogs, AYesNoBoxIgnoresTheAnswerFileAndWaitsForTheUser) {
  MessageBoxPrompter prompter;
  std::atomic<int> answer{-1};
  // ask_yes_no blocks its caller until the box is answered on the GUI thread, so it runs on a
  // second thread while this one processes events. -1 means no answer yet, 0 No and 1 Yes.
  std::thread asker([&] { answer = prompter.ask_yes_no("Incoming files", "Accept?") ? 1 : 0; });
  pump_until([] { return shown<QMessageBox>() != nullptr; });
  QMessageBox* box = shown<QMessageBox>();
  ASSERT_NE(box, nullptr);
  drain_posted();
  EXPECT_EQ(answer.load(), -1) << "the answer file was read";
  // No is the opposite of the planted "yes", so a final 0 cannot have come from the file.
  if (shown<QMessageBox>() == box) box->button(QMessageBox::No)->click();
  pump_until([&] { return answer.load() >= 0; });
  asker.join();
  EXPECT_EQ(answer.load(), 0);
}

}  // namespace
}  // namespace bc::desktop::shell
