// The page's origin, app://localhost, and what it serves.
//
// `register_app_scheme()` must run before the QApplication exists: it registers "app" as a secure
// scheme with host syntax and CORS, so the page is a secure context (clipboard, microphone).
// `AppSchemeHandler` answers GET requests for host "localhost" only:
//   /                      the asset "index.html";
//   /local-file/<path>     the local file at the percent-decoded absolute path (same origin, so a
//                          canvas drawing it stays untainted); only regular files, else not found;
//                          typed by `local_file_mime`, so no local file is ever active content;
//   /<asset path>          the asset compiled from ui/ at that path; else not found.
// Everything else is refused. Main thread (Qt calls it there).
#pragma once

#include <QByteArray>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace bc::desktop::shell {

inline constexpr char kAppScheme[] = "app";
inline constexpr char kAppHost[] = "localhost";

void register_app_scheme();

// The type a local file is served with: its picture, sound or video type by extension, and
// "application/octet-stream" for everything else (markup such as HTML, SVG and XML included).
QByteArray local_file_mime(const QString& name);

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace bc::desktop::shell
