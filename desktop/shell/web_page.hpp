// The page and profile the window shows, locked to the app origin.
//
// `AppPage` accepts navigation only to the page itself, app://localhost/index.html (or
// app://localhost/, which serves it; a fragment is fine, a query is not), and only in the main
// frame: any other URL, of the app origin too, and any frame is refused. It opens no new windows.
// `LocalOnlyInterceptor` blocks every request whose URL is not on app://localhost, data: or blob:,
// so the page can never load remote content (every page the view shows would get the bridge).
// Microphone capture is granted to the app origin only.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>

namespace bc::desktop::shell {

bool is_app_origin(const QUrl& url);
// The page itself: the one document the window may show.
bool is_page_url(const QUrl& url);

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
