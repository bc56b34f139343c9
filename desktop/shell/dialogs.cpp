#include "desktop/shell/dialogs.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <future>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

namespace bc::desktop::shell {

namespace {

using Answer = std::function<void(std::optional<std::vector<std::string>>)>;

// Test builds only (BC_TEST_SEAMS): the shipped program never reads these variables, so no
// environment can make it answer a dialog or accept a transfer on the user's behalf.
#ifndef BC_TEST_SEAMS
#define BC_TEST_SEAMS 0
#endif

// The answer a test left for the next dialog, or nothing when the seam is off or unreadable.
std::optional<std::optional<std::vector<std::string>>> seam_answer() {
#if !BC_TEST_SEAMS
  return std::nullopt;
#else
  const QByteArray where = qgetenv(kPickerAnswersVariable);
  if (where.isEmpty()) return std::nullopt;
  QFile file(QString::fromLocal8Bit(where));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  auto value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_null()) return std::optional<std::vector<std::string>>();
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    paths.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(paths));
#endif
}

// The yes/no answer a test left for the next box, or nothing when the seam is off or unreadable.
std::optional<bool> prompt_seam_answer() {
#if !BC_TEST_SEAMS
  return std::nullopt;
#else
  const QByteArray where = qgetenv(kPromptAnswersVariable);
  if (where.isEmpty()) return std::nullopt;
  QFile file(QString::fromLocal8Bit(where));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll().trimmed() == "yes";
#endif
}

void open_dialog(commands::PickMode mode, Answer answer) {
  auto* dialog = new QFileDialog();
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::NonModal);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  switch (mode) {
    case commands::PickMode::file:
      dialog->setFileMode(QFileDialog::ExistingFile);
      break;
    case commands::PickMode::files:
      dialog->setFileMode(QFileDialog::ExistingFiles);
      break;
    case commands::PickMode::folder:
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOption(QFileDialog::ShowDirsOnly, true);
      break;
  }
  // Answered once: by the dialog's own outcome, or by the test seam.
  auto once = std::make_shared<Answer>(std::move(answer));
  auto reply = [once](std::optional<std::vector<std::string>> chosen) {
    if (!*once) return;
    Answer take = std::move(*once);
    *once = nullptr;
    take(std::move(chosen));
  };
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, reply](int result) {
    if (result != QDialog::Accepted) return reply(std::nullopt);
    std::vector<std::string> chosen;
    for (const QString& path : dialog->selectedFiles()) {
      const QByteArray bytes = QFile::encodeName(path);
      chosen.emplace_back(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    if (chosen.empty()) return reply(std::nullopt);
    reply(std::move(chosen));
  });
  dialog->show();
  if (auto seam = seam_answer()) {
    QTimer::singleShot(0, dialog, [dialog, reply, chosen = std::move(*seam)]() mutable {
      reply(std::move(chosen));
      dialog->reject();
    });
  }
}

}  // namespace

void DialogPicker::pick(commands::PickMode mode, Answer answer) {
  QMetaObject::invokeMethod(
      qApp, [mode, answer = std::move(answer)]() mutable { open_dialog(mode, std::move(answer)); },
      Qt::QueuedConnection);
}

namespace {

// Shows one yes/no box on the GUI thread and waits for it on the calling thread: true for Yes,
// false for No or any other close, none when `closer` took it down first.
std::optional<bool> ask_in_box(const std::string& title, const std::string& text,
                               std::shared_ptr<commands::PromptCloser> closer) {
  auto promise = std::make_shared<std::promise<std::optional<bool>>>();
  auto future = promise->get_future();
  const bool posted = QMetaObject::invokeMethod(
      qApp,
      [promise, title, text, closer] {
        auto* box =
            new QMessageBox(QMessageBox::Information, QString::fromStdString(title),
                            QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No);
        // Names in the text come from other people: shown as they are, never as markup.
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::NonModal);
        auto answered = std::make_shared<bool>(false);
        auto closed_outside = std::make_shared<bool>(false);
        QObject::connect(
            box, &QMessageBox::finished, box, [promise, box, answered, closed_outside](int) {
              if (std::exchange(*answered, true)) return;
              if (*closed_outside) return promise->set_value(std::nullopt);
              promise->set_value(box->clickedButton() == box->button(QMessageBox::Yes));
            });
        box->show();
        if (closer) {
          // Called on any thread; the box is taken down on its own, if it is still up.
          closer->on_close([guard = QPointer<QMessageBox>(box), closed_outside] {
            QMetaObject::invokeMethod(
                qApp,
                [guard, closed_outside] {
                  if (!guard) return;
                  *closed_outside = true;
                  guard->done(QMessageBox::No);
                },
                Qt::QueuedConnection);
          });
        }
        if (const auto seam = prompt_seam_answer()) {
          QTimer::singleShot(0, box, [box, yes = *seam] {
            box->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
          });
        }
      },
      Qt::QueuedConnection);
  if (!posted) return false;
  return future.get();
}

}  // namespace

bool MessageBoxPrompter::ask_yes_no(const std::string& title, const std::string& text) {
  return ask_in_box(title, text, nullptr).value_or(false);
}

std::optional<bool> MessageBoxPrompter::ask_yes_no_closable(
    const std::string& title, const std::string& text,
    const std::shared_ptr<commands::PromptCloser>& closer) {
  if (closer->closed()) return std::nullopt;
  return ask_in_box(title, text, closer);
}

}  // namespace bc::desktop::shell
