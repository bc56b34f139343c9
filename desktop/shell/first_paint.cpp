/*
 * Gates both standard output reports on one check. For a page, the load signal injects a script
 * that raises a flag after two animation frames, and a timer polls that flag until it can print.
 */
#include "desktop/shell/first_paint.hpp"

#include <QTimer>
#include <QVariant>
#include <QWebEnginePage>
#include <cstdio>

#ifndef BC_TEST_SEAMS
#define BC_TEST_SEAMS 0
#endif

namespace bc::desktop::shell {

bool readiness_lines_wanted() {
#if BC_TEST_SEAMS
  return qEnvironmentVariableIsSet(kFirstPaintVariable);
#else
  return false;
#endif
}

void report_first_paint(QWebEnginePage* page) {
  if (!readiness_lines_wanted()) return;
  QObject::connect(page, &QWebEnginePage::loadFinished, page, [page](bool ok) {
    page->runJavaScript(
        QStringLiteral("requestAnimationFrame(() => requestAnimationFrame(() => { "
                       "window.__bcPainted = true; }));"));
    auto* poll = new QTimer(page);
    QObject::connect(poll, &QTimer::timeout, page, [page, poll, ok] {
      // Answers arrive asynchronously, so polls 5 ms apart can overlap; once the first true one
      // stops the timer, later ones find it inactive and print nothing.
      page->runJavaScript(QStringLiteral("window.__bcPainted === true"),
                          [poll, ok](const QVariant& v) {
                            if (!v.toBool() || !poll->isActive()) return;
                            poll->stop();
                            std::printf("first-paint %s\n", ok ? "ok" : "failed");
                            std::fflush(stdout);
                          });
    });
    poll->start(5);
  });
}

void report_activation() {
  if (!readiness_lines_wanted()) return;
  std::printf("activated\n");
  std::fflush(stdout);
}

}  // namespace bc::desktop::shell
