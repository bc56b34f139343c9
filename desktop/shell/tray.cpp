/*
 * Draws the application icon in code and builds the tray icon with its menu. Menu entries and
 * clicks on the icon are wired to the window or to the application's exit, so nothing here keeps
 * state after make_tray() returns. The caller owns the tray icon, while the window owns the menu.
 */
#include "desktop/shell/tray.hpp"

#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include "desktop/shell/main_window.hpp"

namespace bc::desktop::shell {

QIcon app_icon() {
  QIcon icon;
  for (int size : {16, 32, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x14, 0x21, 0x3d));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
    painter.setBrush(QColor(0xfc, 0xa3, 0x11));
    // The bolt's points are fractions of the side, so one shape serves the three sizes: at 32
    // pixels the first point is (18.56, 3.84).
    const qreal s = size;
    const QPointF bolt[] = {{s * 0.58, s * 0.12}, {s * 0.28, s * 0.56}, {s * 0.48, s * 0.56},
                            {s * 0.40, s * 0.88}, {s * 0.72, s * 0.42}, {s * 0.52, s * 0.42}};
    painter.drawPolygon(bolt, 6);
    icon.addPixmap(pixmap);
  }
  return icon;
}

std::unique_ptr<QSystemTrayIcon> make_tray(MainWindow& window) {
  auto tray = std::make_unique<QSystemTrayIcon>(app_icon());
  tray->setToolTip(QString::fromUtf8("Brindlecove \u2014 ready for transfer requests"));
  // setContextMenu does not take ownership, so the window is made the parent that deletes the
  // menu.
  auto* menu = new QMenu(&window);
  QAction* open = menu->addAction(QStringLiteral("Open Brindlecove"));
  open->setObjectName(QStringLiteral("tray_open"));
  QAction* quit = menu->addAction(QStringLiteral("Quit"));
  quit->setObjectName(QStringLiteral("tray_quit"));
  QObject::connect(open, &QAction::triggered, &window, [&window] { window.show_main_window(); });
  QObject::connect(quit, &QAction::triggered, qApp, [] { QApplication::exit(0); });
  tray->setContextMenu(menu);
  QObject::connect(
      tray.get(), &QSystemTrayIcon::activated, &window,
      [&window](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
          window.show_main_window();
        }
      });
  tray->show();
  return tray;
}

bool tray_shown(const QSystemTrayIcon& tray) {
  // isVisible alone stays true after show() even when no tray is running, hence the second
  // condition.
  return tray.isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace bc::desktop::shell
