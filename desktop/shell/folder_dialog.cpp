/*
 * Bridges a blocking caller to an event-driven dialog: the dialog is built by a call queued to the
 * application's thread, and its finished signal fulfils a promise whose future the caller waits
 * on.
 */
#include "desktop/shell/folder_dialog.hpp"

#include <QApplication>
#include <QFileDialog>
#include <future>
#include <memory>

namespace bc::desktop::shell {

std::optional<std::filesystem::path> choose_folder_blocking() {
  // std::promise cannot be copied; the shared pointer lets both lambdas hold the same one.
  auto promise = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
  auto answer = promise->get_future();
  QMetaObject::invokeMethod(
      qApp,
      [promise] {
        auto* dialog = new QFileDialog();
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QDialog::finished, dialog, [promise, dialog](int result) {
          std::optional<std::filesystem::path> chosen;
          const QStringList files = dialog->selectedFiles();
          // The dialog can report a selected folder even after a cancel, so the result code
          // decides; a cancel still answers, with an empty optional.
          if (result == QDialog::Accepted && !files.isEmpty()) {
            chosen = std::filesystem::path(files.first().toStdString());
          }
          promise->set_value(std::move(chosen));
        });
        dialog->open();
      },
      Qt::QueuedConnection);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the dialog was destroyed unanswered
  }
}

}  // namespace bc::desktop::shell
