// The app lock's password dialog offscreen: PAM's question is put to the person over the window
// from the thread that asks, the GUI thread keeps running meanwhile, and the dialog says whose
// password it wants and why, with room for its whole title.
#include "desktop/shell/user_verifier.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <thread>

namespace bc::desktop::shell {
namespace {

// Creates the one QApplication the tests share. It keeps references to argc and argv, so these are
// static, and the platform and the attribute have to be set before it is constructed.
void prompt_app() {
  static int argc = 1;
  static char name[] = "user_verifier_test";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  if (!qApp) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static QApplication* instance = new QApplication(argc, argv);  // never destroyed
    // Closing a test's last window must not make the application quit under the tests that follow.
    QApplication::setQuitOnLastWindowClosed(false);
    (void)instance;
  }
}

// Looks at visible dialogs only, because a finished one can remain among the top-level widgets
// until its deferred deletion.
QDialog* shown_prompt() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QDialog*>(w);
        d && d->isVisible() && d->objectName() == "passwordPrompt")
      return d;
  }
  return nullptr;
}

// Runs the GUI thread's events until `done` holds. Each of up to 4000 turns sleeps at least 1 ms,
// so a condition that stays false fails after 4 seconds or more instead of hanging the test.
template <class Done>
bool pump_for(Done done) {
  for (int i = 0; i < 4000 && !done(); ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The asking thread writes `answer` before it sets `done`; the test reads `answer` only after
// seeing `done` and joining the thread.
struct Asked {
  std::atomic<bool> done{false};
  std::optional<std::string> answer;
};

TEST(PasswordDialog, AsksOverTheWindowFromTheAskingThreadAndAnswersWhatWasTyped) {
  prompt_app();
  QWidget window;
  window.resize(720, 520);
  window.show();
  struct Case {
    commands::UserCheckPurpose purpose;
    const char* title;
    const char* button;
    const char* why;
    bool accept;
  };
  const Case cases[] = {
      {commands::UserCheckPurpose::unlock, "Unlock Brindlecove", "Unlock",
       "To unlock Brindlecove, type the password of your Linux account \u201Calice\u201D.", true},
      {commands::UserCheckPurpose::lock_on, "Turn on the app lock", "Turn on",
       "To turn on the app lock, type the password of your Linux account \u201Calice\u201D. The "
       "same password will unlock Brindlecove.",
       false},
      {commands::UserCheckPurpose::lock_off, "Turn off the app lock", "Turn off",
       "To turn off the app lock, type the password of your Linux account \u201Calice\u201D.",
       true},
  };
  for (const auto& c : cases) {
    DialogSecretPrompter prompter(&window, c.purpose, "alice");
    // Told before the asking thread starts, so the two threads do not touch the stored notice at
    // the same time.
    prompter.tell("Your password expires in 3 days.", false);
    Asked asked;
    // ask() has to run off the GUI thread, which the test itself occupies. The prompter and
    // `asked` are held by reference and outlive the thread through the join below.
    std::thread asker([&] {
      asked.answer = prompter.ask("Password: ", false);
      asked.done = true;
    });
    ASSERT_TRUE(pump_for([] { return shown_prompt() != nullptr; })) << c.title;
    QDialog* dialog = shown_prompt();
    // The GUI thread runs on while the question waits: this very loop is it.
    EXPECT_FALSE(asked.done.load());
    EXPECT_EQ(dialog->parentWidget(), &window);
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(dialog->windowTitle(), c.title);
    EXPECT_EQ(dialog->findChild<QLabel*>("why")->text(), QString::fromUtf8(c.why));
    EXPECT_EQ(dialog->findChild<QLabel*>("notice")->text(), "Your password expires in 3 days.");
    auto* field = dialog->findChild<QLineEdit*>("secret");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    // The field's label has no object name, so all labels are searched. The match also shows that
    // the trailing space of "Password: " was trimmed.
    bool asks_password = false;
    for (auto* label : dialog->findChildren<QLabel*>())
      asks_password |= label->text() == "Password:";
    EXPECT_TRUE(asks_password);
    const int title_width = QFontMetrics(dialog->font()).horizontalAdvance(c.title);
    // The dialog reserves 240 pixels beside the title; the test asks for 200, leaving some slack.
    EXPECT_GE(dialog->width(), title_width + 200) << "the title would be cut";
    EXPECT_LE(dialog->width(), 720) << "wider than the smallest window";
    auto* box = dialog->findChild<QDialogButtonBox*>();
    EXPECT_EQ(box->button(QDialogButtonBox::Ok)->text(), c.button);
    if (c.accept) {
      // The accented letter checks the conversion: one character in the field, the two bytes c3 a9
      // in the answer.
      field->setText("s3cret \u00e9");
      box->button(QDialogButtonBox::Ok)->click();
    } else {
      // Closing counts as a rejection, so the asking thread gets none, just as with Cancel.
      dialog->close();  // the window's own close button
    }
    ASSERT_TRUE(pump_for([&] { return asked.done.load(); })) << c.title;
    asker.join();
    if (c.accept) {
      EXPECT_EQ(asked.answer, std::optional<std::string>("s3cret \xc3\xa9")) << c.title;
    } else {
      EXPECT_EQ(asked.answer, std::nullopt) << c.title;
    }
    // The old dialog must be out of sight before the next case, or shown_prompt() could return it
    // in place of the new one.
    EXPECT_TRUE(pump_for([] { return shown_prompt() == nullptr; }));
  }
}

TEST(PasswordDialog, AQuestionAskedOnTheGuiThreadAnswersNoneInsteadOfWaitingForItself) {
  prompt_app();
  DialogSecretPrompter prompter(nullptr, commands::UserCheckPurpose::unlock, "");
  EXPECT_EQ(prompter.ask("Password:", false), std::nullopt);
  // A dialog queued by mistake would appear during this call, so finding none afterwards shows
  // that nothing was posted.
  QApplication::processEvents();
  EXPECT_EQ(shown_prompt(), nullptr);
}

}  // namespace
}  // namespace bc::desktop::shell
