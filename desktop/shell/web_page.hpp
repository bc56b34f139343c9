// The page and profile the window shows, locked to the app origin.
//
// `AppPage` accepts navigation only to app://localhost (any other URL, in any frame, is refused)
// and opens no new windows. `LocalOnlyInterceptor` blocks every request whose URL is not on
// app://localhost, data: or blob:, so the page can never load remote content (every page the
// view shows would get the bridge). Microphone capture is granted to the app origin only.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>

namespace bc::desktop::shell {

bool is_app_origin(const QUrl& url);

class LocalOnlyInterceptor : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
};

class AppPage : public QWebEnginePage {
  Q_OBJECT
 public:
  explicit AppPage(QWebEngineProfile* profile, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;
};

}  // namespace bc::desktop::shell
