// The window offscreen: closing hides it while a tray is shown and quits without one,
// show_main_window brings it back restored, files dragged onto the web view become the page's
// drag events, and without a tray host the icon waits for one.
#include "desktop/shell/main_window.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>
#include <cstdlib>

#include "desktop/shell/tray.hpp"

namespace bc::desktop::shell {
namespace {

class RecordingEmitter : public commands::Emitter {
 public:
  bool emit_event(std::string_view event, std::string payload) override {
    events.emplace_back(std::string(event), std::move(payload));
    return true;
  }
  std::vector<std::pair<std::string, std::string>> events;
};

QApplication& app() {
  static int argc = 1;
  static char name[] = "main_window_test";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Never destroyed: the web engine's exit routines must not run after static destruction began.
  static QApplication* instance = new QApplication(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  return *instance;
}

TEST(MainWindow, CloseHidesAndShowRestoresAndFilesDropAsPageEvents) {
  app();
  RecordingEmitter emitter;
  MainWindow window(emitter);
  EXPECT_EQ(window.objectName(), "main");
  EXPECT_EQ(window.windowTitle(), "Brindlecove");
  EXPECT_EQ(window.size(), QSize(1000, 720));
  EXPECT_EQ(window.minimumSize(), QSize(720, 520));
  bool tray = true;
  int quits = 0;
  window.set_close_policy([&tray] { return tray; }, [&quits] { ++quits; });
  window.show();
  EXPECT_TRUE(window.isVisible());

  EXPECT_FALSE(window.close());      // with a tray the close is refused ...
  EXPECT_FALSE(window.isVisible());  // ... and the window hidden
  EXPECT_EQ(quits, 0);
  tray = false;  // without one, closing quits: nothing could bring the window back
  window.show();
  window.close();
  EXPECT_EQ(quits, 1);
  tray = true;
  window.showMinimized();
  window.show_main_window();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);

  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/a <b>.txt"), QUrl::fromLocalFile("/srv/x y")});
  QWidget* target = window.view();
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDragLeaveEvent leave;
  QApplication::sendEvent(target, &leave);
  // Qt hands a drop only to the target of a real drag; the window's filter is what sees it then.
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  EXPECT_TRUE(window.eventFilter(target, &drop));
  ASSERT_EQ(emitter.events.size(), 3u);
  EXPECT_EQ(emitter.events[0], (std::pair<std::string, std::string>("drag-enter", "null")));
  EXPECT_EQ(emitter.events[1], (std::pair<std::string, std::string>("drag-leave", "null")));
  EXPECT_EQ(emitter.events[2],
            (std::pair<std::string, std::string>("drop", R"(["/tmp/a <b>.txt","/srv/x y"])")));

  // Text that is not files is left to the page.
  QMimeData text;
  text.setText("hello");
  QDropEvent text_drop(QPointF(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  EXPECT_FALSE(window.eventFilter(target, &text_drop));
  EXPECT_EQ(emitter.events.size(), 3u);
}

TEST(Tray, WithNoTrayHostTheIconWaitsAndCountsAsNotShown) {
  app();
  RecordingEmitter emitter;
  MainWindow window(emitter);
  ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());  // offscreen has no tray host
  auto tray = make_tray(window);
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(tray->isVisible());
  EXPECT_EQ(tray->toolTip(), QString::fromUtf8("Brindlecove \u2014 ready for transfer requests"));
  EXPECT_FALSE(tray_shown(*tray));
  EXPECT_FALSE(app_icon().isNull());
}

}  // namespace
}  // namespace bc::desktop::shell

#include "desktop/shell/web_page.hpp"

namespace bc::desktop::shell {
namespace {

TEST(AppOrigin, OnlyAppLocalhostIsThePagesOrigin) {
  const std::pair<const char*, bool> cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost/local-file/%2Ftmp%2Fa.png", true},
      {"app://localhost", true},
      {"app://localhost:8080/index.html", false},
      {"app://user@localhost/index.html", false},
      {"app://evil.example/index.html", false},
      {"https://localhost/index.html", false},
      {"http://127.0.0.1:9/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<b>x</b>", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(is_app_origin(QUrl(url)), expected) << url;
}

}  // namespace
}  // namespace bc::desktop::shell
