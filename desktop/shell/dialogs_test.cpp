// The shell's dialogs offscreen: a picker builds and shows a non-modal open dialog and answers
// from its signals (here through the test seam, and by cancelling the dialog itself); the yes/no
// box shows its text as plain text and answers on the asking thread.
#include "desktop/shell/dialogs.hpp"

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

namespace bc::desktop::shell {
namespace {

QApplication& dialog_app() {
  static int argc = 1;
  static char name[] = "dialogs_test";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  // The window tests of this binary may have made the application already (with these settings).
  if (!qApp) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static QApplication* instance = new QApplication(argc, argv);  // never destroyed
    QApplication::setQuitOnLastWindowClosed(false);
    (void)instance;
  }
  return *static_cast<QApplication*>(QCoreApplication::instance());
}

template <class Widget>
Widget* shown() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* typed = qobject_cast<Widget*>(w); typed && typed->isVisible()) return typed;
  }
  return nullptr;
}

template <class Done>
void pump_until(Done done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(DialogPicker, ShowsANonModalDialogAndAnswersOnce) {
  dialog_app();
  const auto seam = std::filesystem::temp_directory_path() / "bc-picker-answers.json";
  { std::ofstream(seam) << R"(["/tmp/one <b>.txt", "/tmp/two"])"; }
  ::setenv(kPickerAnswersVariable, seam.c_str(), 1);
  DialogPicker picker;
  std::atomic<int> answers{0};
  std::optional<std::vector<std::string>> got;
  bool saw_dialog = false;
  picker.pick(commands::PickMode::files, [&](std::optional<std::vector<std::string>> chosen) {
    got = std::move(chosen);
    ++answers;
  });
  pump_until([&] {
    if (auto* dialog = shown<QFileDialog>()) {
      saw_dialog = true;
      EXPECT_EQ(dialog->windowModality(), Qt::NonModal);
      EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    }
    return answers.load() > 0;
  });
  pump_until([] { return shown<QFileDialog>() == nullptr; });
  EXPECT_TRUE(saw_dialog);
  ASSERT_EQ(answers.load(), 1);
  EXPECT_EQ(got, (std::vector<std::string>{"/tmp/one <b>.txt", "/tmp/two"}));

  // Without the seam the user answers: closing the dialog is a cancel.
  ::unsetenv(kPickerAnswersVariable);
  std::filesystem::remove(seam);
  answers = 0;
  picker.pick(commands::PickMode::folder, [&](std::optional<std::vector<std::string>> chosen) {
    got = std::move(chosen);
    ++answers;
  });
  pump_until([] { return shown<QFileDialog>() != nullptr; });
  QFileDialog* dialog = shown<QFileDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
  dialog->reject();
  pump_until([&] { return answers.load() > 0; });
  EXPECT_EQ(answers.load(), 1);
  EXPECT_FALSE(got.has_value());
}

TEST(MessageBoxPrompter, ShowsPlainTextAndAnswersTheAskingThread) {
  dialog_app();
  MessageBoxPrompter prompter;
  std::atomic<int> answer{-1};
  std::thread asker(
      [&] { answer = prompter.ask_yes_no("Title", "<b>Ann</b> wants\n\nok?") ? 1 : 0; });
  pump_until([] { return shown<QMessageBox>() != nullptr; });
  QMessageBox* box = shown<QMessageBox>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text(), "<b>Ann</b> wants\n\nok?");
  EXPECT_EQ(box->windowTitle(), "Title");
  box->button(QMessageBox::Yes)->click();
  pump_until([&] { return answer.load() >= 0; });
  asker.join();
  EXPECT_EQ(answer.load(), 1);
}

TEST(MessageBoxPrompter, AClosedQuestionTakesItsBoxDownAndAnswersNone) {
  dialog_app();
  MessageBoxPrompter prompter;
  auto closer = std::make_shared<commands::PromptCloser>();
  std::atomic<int> answer{-1};  // -1 waiting, 0 no, 1 yes, 2 none
  std::thread asker([&] {
    const auto got = prompter.ask_yes_no_closable("Title", "@bob wants to connect", closer);
    answer = got ? (*got ? 1 : 0) : 2;
  });
  pump_until([] { return shown<QMessageBox>() != nullptr; });
  ASSERT_NE(shown<QMessageBox>(), nullptr);
  std::thread([closer] { closer->close(); }).join();  // from another thread, as the page's call
  pump_until([&] { return answer.load() >= 0; });
  asker.join();
  EXPECT_EQ(answer.load(), 2);
  pump_until([] { return shown<QMessageBox>() == nullptr; });
  EXPECT_EQ(shown<QMessageBox>(), nullptr);

  // A question closed before it is asked shows nothing.
  EXPECT_EQ(prompter.ask_yes_no_closable("Title", "late", closer), std::nullopt);
  EXPECT_EQ(shown<QMessageBox>(), nullptr);
}

}  // namespace
}  // namespace bc::desktop::shell
