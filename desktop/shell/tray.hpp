// The tray icon: tooltip "Brindlecove — ready for transfer requests", a menu with
// "Open Brindlecove" and "Quit" (opened by the right button only), a left click or double click
// shows the window. The icon is always made and shown: where no tray host runs yet it waits, and
// docks as soon as one appears (Qt watches for the tray's arrival). Main thread.
#pragma once

#include <QIcon>
#include <memory>

class QSystemTrayIcon;

namespace bc::desktop::shell {

class MainWindow;

// The application's default window icon (drawn, 16 × 16 and larger).
QIcon app_icon();

std::unique_ptr<QSystemTrayIcon> make_tray(MainWindow& window);

// True while the icon is shown in a tray that runs now (so the user can reach the window and Quit
// through it).
bool tray_shown(const QSystemTrayIcon& tray);

}  // namespace bc::desktop::shell
