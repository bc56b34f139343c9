/*
 * Hosts the web view and turns file drags over it into events for the page. A filter on the whole
 * application picks out drags aimed at this window's widgets and passes them to the emitter, which
 * is held by reference. A close request only hides the window, and the close policy then decides
 * whether the program also quits.
 */
#include "desktop/shell/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QVBoxLayout>
#include <QWebEngineView>

#include <nlohmann/json.hpp>

namespace bc::desktop::shell {
namespace {

std::vector<std::string> local_paths(const QMimeData* mime) {
  std::vector<std::string> paths;
  if (!mime || !mime->hasUrls()) return paths;
  for (const QUrl& url : mime->urls()) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  return paths;
}

}  // namespace

MainWindow::MainWindow(commands::Emitter& emitter, QWidget* parent)
    : QWidget(parent), emitter_(emitter), view_(new QWebEngineView(this)) {
  setObjectName(QStringLiteral("main"));
  setWindowTitle(QStringLiteral("Brindlecove"));
  resize(1000, 720);
  setMinimumSize(720, 520);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
  // The web view's inner widgets are made lazily; one filter on the application sees them all.
  qApp->installEventFilter(this);
}

void MainWindow::show_main_window() {
  show();
  // Clears the minimized bit alone, so a maximized window comes back maximized.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

void MainWindow::set_close_policy(std::function<bool()> tray_shown, std::function<void()> quit) {
  tray_shown_ = std::move(tray_shown);
  quit_ = std::move(quit);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  hide();
  if (tray_shown_ && tray_shown_()) return;
  if (quit_) {
    quit_();
  } else {
    QApplication::exit(0);
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::DragLeave &&
      type != QEvent::Drop) {
    return false;
  }
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || widget->window() != this) return false;
  // Handled before the cast below, since a leave event is not a QDropEvent and carries no data;
  // enter and move events do derive from it.
  if (type == QEvent::DragLeave) {
    emitter_.emit_event("drag-leave", "null");
    return true;
  }
  auto* drop = static_cast<QDropEvent*>(event);
  const auto paths = local_paths(drop->mimeData());
  if (paths.empty()) return false;  // not files: the page handles it as usual
  // Moves are accepted and consumed too, though they emit nothing.
  drop->acceptProposedAction();
  if (type == QEvent::DragEnter) {
    emitter_.emit_event("drag-enter", "null");
  } else if (type == QEvent::Drop) {
    // The replace handler substitutes invalid UTF-8 in a path, where the default one would throw.
    emitter_.emit_event("drop", nlohmann::json(paths).dump(
                                    -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return true;
}

}  // namespace bc::desktop::shell
