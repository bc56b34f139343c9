// The window `main`: one web view, 1000 × 720 at first, never smaller than 720 × 520. Closing it
// hides it while a tray icon is shown (the tray brings it back and holds Quit); with no tray it
// quits, since a hidden window could then never be reached again. `show_main_window` shows,
// restores and focuses it (main thread; other threads post to it). Files dragged over the window
// are taken from the web view and reported to the page as the events "drag-enter", "drag-leave" and
// "drop" (the list of absolute paths).
#pragma once

#include <QWidget>
#include <functional>

#include "desktop/commands/context.hpp"

class QWebEngineView;

namespace bc::desktop::shell {

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  MainWindow(commands::Emitter& emitter, QWidget* parent = nullptr);
  QWebEngineView* view() const { return view_; }
  void show_main_window();
  // `tray_shown` is asked at each close; `quit` ends the program (as the tray's Quit does). Until
  // set, closing quits through QApplication::exit(0).
  void set_close_policy(std::function<bool()> tray_shown, std::function<void()> quit);
  // Sees every drag event of the application and takes those over this window's widgets.
  bool eventFilter(QObject* watched, QEvent* event) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  commands::Emitter& emitter_;
  QWebEngineView* view_;
  std::function<bool()> tray_shown_;
  std::function<void()> quit_;
};

}  // namespace bc::desktop::shell
