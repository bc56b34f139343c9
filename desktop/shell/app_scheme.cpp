/*
 * Sets up the custom scheme in Qt WebEngine and answers its requests by streaming files.
 * requestStarted checks host and method, then branches on the path: a local-file path is opened
 * from disk and typed by local_file_mime, anything else is looked up in the Qt resources under
 * :/ui and typed by mime_for. Each request ends in a single fail or reply.
 */
#include "desktop/shell/app_scheme.hpp"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace bc::desktop::shell {
namespace {

QByteArray mime_for(const QString& name) {
  const QString lower = name.toLower();
  // The page's own types first: the MIME database may not know them the way a browser needs.
  if (lower.endsWith(".html")) return "text/html";
  if (lower.endsWith(".js") || lower.endsWith(".mjs")) return "text/javascript";
  if (lower.endsWith(".css")) return "text/css";
  if (lower.endsWith(".svg")) return "image/svg+xml";
  if (lower.endsWith(".json")) return "application/json";
  static const QMimeDatabase db;
  const QMimeType type = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  return type.isValid() ? type.name().toUtf8() : QByteArray("application/octet-stream");
}

}  // namespace

QByteArray local_file_mime(const QString& name) {
  static const QMimeDatabase db;
  const QMimeType type = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  const QString mime = type.isValid() ? type.name() : QString();
  // Pictures, sound and video only. Markup (HTML, SVG, XML) would run as a document of the app
  // origin, with the bridge to every command, so it and everything else go as plain bytes.
  const bool markup = mime.contains(QLatin1String("svg")) || mime.contains(QLatin1String("xml"));
  // photo.png maps to image/png and keeps its type. logo.svg maps to image/svg+xml, which also
  // passes the image/ prefix, so only the markup test turns it into plain bytes.
  const bool passive = mime.startsWith(QLatin1String("image/")) ||
                       mime.startsWith(QLatin1String("audio/")) ||
                       mime.startsWith(QLatin1String("video/"));
  return passive && !markup ? mime.toUtf8() : QByteArray("application/octet-stream");
}

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  // Host syntax gives these URLs a host part without a port; requestStarted compares that host.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(kAppHost) || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Decoded before the checks below, so they see %2e%2e as two dots.
  const QString path = url.path(QUrl::FullyDecoded);
  static const QString kLocal = QStringLiteral("/local-file/");
  if (path.startsWith(kLocal)) {
    // The prefix's closing slash is cut off too: /local-file//home/a.png leaves /home/a.png, while
    // /local-file/home/a.png leaves a relative path and is not found.
    const QString file_path = path.mid(kLocal.size());
    const QFileInfo info(file_path);
    if (!info.isAbsolute() || !info.isFile()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    // The reply reads the file after this function has returned, so the file lives on the heap and
    // the job, as its parent, deletes it.
    auto* file = new QFile(file_path, job);
    if (!file->open(QIODevice::ReadOnly)) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    job->reply(local_file_mime(file_path), file);
    return;
  }
  QString asset = path == QLatin1String("/") ? QStringLiteral("/index.html") : path;
  if (asset.contains(QLatin1String("/../")) || asset.endsWith(QLatin1String("/.."))) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* file = new QFile(QStringLiteral(":/ui") + asset, job);
  // A resource directory exists too, so isFile is what makes a folder path end as not found.
  if (!QFileInfo(file->fileName()).isFile() || !file->open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  job->reply(mime_for(asset), file);
}

}  // namespace bc::desktop::shell
