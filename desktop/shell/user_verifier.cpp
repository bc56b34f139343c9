/*
 * Carries a password question from the thread running PAM to a dialog on the GUI thread and brings
 * the answer back. PamUserVerifier::verify() runs the check with a fresh DialogSecretPrompter each
 * round; its ask() queues show_password_dialog() on the application's thread and blocks on a
 * future until the dialog's finished signal fills the promise. Messages given to tell() wait in
 * the prompter and appear with the next question. The GUI thread must keep processing events while
 * a check runs, or the asking thread never wakes.
 */
#include "desktop/shell/user_verifier.hpp"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontMetrics>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

namespace bc::desktop::shell {
namespace {

using commands::UserCheckPurpose;

struct PurposeTexts {
  QString title;
  QString why;  // the sentence before the account's name
  QString button;
};

// The switch has no default, so a compiler can warn when a new purpose lacks its texts; unlock
// leaves the switch to share the final return.
PurposeTexts texts_for(UserCheckPurpose purpose) {
  switch (purpose) {
    case UserCheckPurpose::lock_on:
      return {QStringLiteral("Turn on the app lock"), QStringLiteral("To turn on the app lock"),
              QStringLiteral("Turn on")};
    case UserCheckPurpose::lock_off:
      return {QStringLiteral("Turn off the app lock"), QStringLiteral("To turn off the app lock"),
              QStringLiteral("Turn off")};
    case UserCheckPurpose::unlock:
      break;
  }
  return {QStringLiteral("Unlock Brindlecove"), QStringLiteral("To unlock Brindlecove"),
          QStringLiteral("Unlock")};
}

// For unlock and the account alice this gives: To unlock Brindlecove, type the password of your
// Linux account “alice”. An empty account drops the quoted name and keeps the full stop.
QString explanation(const PasswordQuestion& q) {
  const PurposeTexts texts = texts_for(q.purpose);
  QString text = texts.why + QStringLiteral(", type the password of your Linux account");
  if (!q.account.isEmpty())
    text += QStringLiteral(" \u201C") + q.account + QStringLiteral("\u201D");
  text += QStringLiteral(".");
  if (q.purpose == UserCheckPurpose::lock_on) {
    text += QStringLiteral(" The same password will unlock Brindlecove.");
  }
  return text;
}

// Overwrites the characters before letting go of them; clear() alone would release the buffer with
// the text still in it.
void wipe(QString& text) {
  text.fill(QChar(u'\0'));
  text.clear();
}

#ifndef BC_TEST_SEAMS
#define BC_TEST_SEAMS 0
#endif

// Test builds only: answers the dialog from the test's file and notes what it said. GUI thread.
void answer_from_seam([[maybe_unused]] QDialog* dialog, [[maybe_unused]] QLineEdit* field,
                      [[maybe_unused]] const QString& notice) {
#if BC_TEST_SEAMS
  const QByteArray where = qgetenv(kPasswordAnswersVariable);
  if (where.isEmpty()) return;
  static int shown = 0;
  // Counted before the answers are read, so a dialog uses up its place even if the file cannot be
  // opened: the third dialog takes the item at index 2.
  const int index = shown++;
  QFile log(QString::fromLocal8Bit(where) + QStringLiteral(".shown"));
  // An empty notice still adds a line, which keeps the lines in step with the dialogs.
  if (log.open(QIODevice::Append | QIODevice::Text)) log.write(notice.toUtf8() + '\n');
  QFile file(QString::fromLocal8Bit(where));
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray bytes = file.readAll();
  // With exceptions off, malformed JSON gives a discarded value; that is no array, so the dialog
  // stays up for the user.
  const auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!value.is_array() || index >= static_cast<int>(value.size())) return;
  const auto item = value[static_cast<std::size_t>(index)];
  // Runs from the event loop, after show_password_dialog() has returned. With the dialog as
  // context, the call is dropped if the dialog is gone by then.
  QTimer::singleShot(0, dialog, [dialog, field, item] {
    if (!item.is_string()) return dialog->reject();
    field->setText(QString::fromStdString(item.get<std::string>()));
    dialog->accept();
  });
#endif
}

}  // namespace

QDialog* show_password_dialog(QWidget* owner, const PasswordQuestion& q,
                              std::function<void(std::optional<QString>)> answer) {
  const PurposeTexts texts = texts_for(q.purpose);
  auto* dialog = new QDialog(owner);
  dialog->setObjectName(QStringLiteral("passwordPrompt"));
  // The dialog deletes itself once finished, so the returned pointer must not be kept beyond that.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::NonModal);
  dialog->setWindowTitle(texts.title);

  auto* layout = new QVBoxLayout(dialog);
  // Texts from PAM modules and the account name are shown as they are, never as markup.
  auto* why = new QLabel(explanation(q), dialog);
  why->setObjectName(QStringLiteral("why"));
  why->setTextFormat(Qt::PlainText);
  why->setWordWrap(true);
  layout->addWidget(why);
  if (!q.notice.isEmpty()) {
    auto* notice = new QLabel(q.notice, dialog);
    notice->setObjectName(QStringLiteral("notice"));
    notice->setTextFormat(Qt::PlainText);
    notice->setWordWrap(true);
    layout->addWidget(notice);
  }
  auto* form = new QFormLayout();
  auto* field = new QLineEdit(dialog);
  field->setObjectName(QStringLiteral("secret"));
  field->setEchoMode(q.echo ? QLineEdit::Normal : QLineEdit::Password);
  auto* label = new QLabel(q.question.isEmpty() ? QStringLiteral("Password:") : q.question, dialog);
  label->setTextFormat(Qt::PlainText);
  label->setBuddy(field);
  form->addRow(label, field);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  buttons->button(QDialogButtonBox::Ok)->setText(texts.button);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

  // Wide enough for the whole title beside a window manager's buttons, and for the explanation
  // on a few lines.
  const int title_room = QFontMetrics(dialog->font()).horizontalAdvance(texts.title) + 240;
  dialog->setMinimumWidth(std::max(480, title_room));

  // Shared and emptied before the call, so a repeated finished signal, even one raised from inside
  // the answer, finds nothing left to call.
  auto once = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(answer));
  QObject::connect(dialog, &QDialog::finished, dialog, [once, field](int result) {
    if (!*once) return;
    auto take = std::move(*once);
    *once = nullptr;
    if (result != QDialog::Accepted) {
      field->clear();
      return take(std::nullopt);
    }
    // The text is taken out before the field is cleared, and wiped only after the answer has used
    // it.
    QString typed = field->text();
    field->clear();
    take(typed);
    wipe(typed);
  });
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  field->setFocus();
  answer_from_seam(dialog, field, q.notice);
  return dialog;
}

std::optional<std::string> DialogSecretPrompter::ask(std::string_view question, bool echo) {
  QCoreApplication* app = QCoreApplication::instance();
  // Waiting on the GUI thread would block the very loop that has to show the dialog.
  if (!app || QThread::currentThread() == app->thread()) return std::nullopt;
  PasswordQuestion q;
  q.purpose = purpose_;
  q.account = QString::fromStdString(account_);
  // Taken and emptied together, so a message appears with one question only. After a wrong
  // password it moves to the second line, below "Wrong password. Try again."
  q.notice = std::exchange(notice_, QString());
  if (std::exchange(wrong_before_, false)) {
    q.notice = q.notice.isEmpty() ? QStringLiteral("Wrong password. Try again.")
                                  : QStringLiteral("Wrong password. Try again.\n") + q.notice;
  }
  q.question =
      QString::fromUtf8(question.data(), static_cast<qsizetype>(question.size())).trimmed();
  q.echo = echo;

  // Held here as well as by the dialog, so a dialog that goes without an answer (the program
  // ending) leaves this thread waiting instead of breaking the promise.
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  // The question is copied into the queued call. The owner is looked up only when the call runs; a
  // window destroyed by then gives null, and the dialog stands on its own.
  const bool posted = QMetaObject::invokeMethod(
      app,
      [owner = owner_, q, promise] {
        show_password_dialog(owner.data(), q, [promise](std::optional<QString> typed) {
          if (!typed) return promise->set_value(std::nullopt);
          QByteArray utf8 = typed->toUtf8();
          std::string out(utf8.constData(), static_cast<std::size_t>(utf8.size()));
          utf8.fill('\0');
          wipe(*typed);
          // Set last, since the asking thread may go on at once.
          promise->set_value(std::move(out));
        });
      },
      Qt::QueuedConnection);
  // Without a queued call nobody would fill the promise, so the wait must not begin.
  if (!posted) return std::nullopt;
  return future.get();
}

// Each message replaces the one before, so the next question shows just the latest; errors and
// plain information are treated alike.
void DialogSecretPrompter::tell(std::string_view text, bool) {
  notice_ = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
}

std::expected<bool, std::variant<commands::VerifyUnavailable, commands::VerifyFailed>>
PamUserVerifier::verify(commands::UserCheckPurpose purpose) {
  const std::string user = platform::current_user_name();
  // A wrong password is told and asked again; a cancel, a closed account or the right password
  // ends the check.
  bool wrong_before = false;
  std::expected<bool, platform::UserCheckError> result;
  for (;;) {
    // A new prompter per round starts with refused() false, so the answer below speaks of this
    // round alone.
    DialogSecretPrompter prompter(owner_, purpose, user);
    if (wrong_before) prompter.say_wrong_password();
    result = platform::verify_user(kPamService, user, prompter);
    // Only false together with a refused password goes round again. False without a refusal, as
    // after a cancel, leaves the loop and is returned as false, not as an error.
    if (!result || *result || !prompter.refused()) break;
    wrong_before = true;
  }
  if (result) return *result;
  if (result.error().kind == platform::UserCheckError::Kind::unavailable) {
    return std::unexpected(commands::VerifyUnavailable{result.error().message});
  }
  return std::unexpected(commands::VerifyFailed{result.error().message});
}

}  // namespace bc::desktop::shell
