// The window `main`: one web view, 1000 × 720 at first, never smaller than 720 × 520. Closing it
// only hides it; `show_main_window` shows, restores and focuses it (main thread; other threads
// post to it). Files dragged over the window are taken from the web view and reported to the page
// as the events "drag-enter", "drag-leave" and "drop" (the list of absolute paths).
#pragma once

#include <QWidget>

#include "desktop/commands/context.hpp"

class QWebEngineView;

namespace bc::desktop::shell {

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  MainWindow(commands::Emitter& emitter, QWidget* parent = nullptr);
  QWebEngineView* view() const { return view_; }
  void show_main_window();
  // Sees every drag event of the application and takes those over this window's widgets.
  bool eventFilter(QObject* watched, QEvent* event) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  commands::Emitter& emitter_;
  QWebEngineView* view_;
};

}  // namespace bc::desktop::shell
