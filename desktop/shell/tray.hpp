// The tray icon: tooltip "Brindlecove — ready for transfer requests", a menu with
// "Open Brindlecove" and "Quit" (opened by the right button only), a left click or double click
// shows the window. Where no tray host runs (headless, offscreen) no icon is made and start-up
// goes on. Main thread.
#pragma once

#include <QIcon>
#include <memory>

class QSystemTrayIcon;

namespace bc::desktop::shell {

class MainWindow;

// The application's default window icon (drawn, 16 × 16 and larger).
QIcon app_icon();

// Null when the system has no tray.
std::unique_ptr<QSystemTrayIcon> make_tray(MainWindow& window);

}  // namespace bc::desktop::shell
