/*
 * Decides which URLs the embedded page may request, navigate to or be granted permissions for. The
 * interceptor and the permission handler both rest on is_app_origin, while navigation uses the
 * narrower is_page_url. The checks are separate, so a URL can pass the request filter and still be
 * refused as a navigation, as data: and blob: URLs are.
 */
#include "desktop/shell/web_page.hpp"

#include <QWebEngineUrlRequestInfo>

#include "desktop/shell/app_scheme.hpp"

namespace bc::desktop::shell {

bool is_app_origin(const QUrl& url) {
  return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost) &&
         url.port() == -1 && url.userInfo().isEmpty();
}

void LocalOnlyInterceptor::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const QUrl url = info.requestUrl();
  const QString scheme = url.scheme();
  if (is_app_origin(url) || scheme == QLatin1String("data") || scheme == QLatin1String("blob"))
    return;
  info.block(true);
}

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  // Refusals are answered as well as grants, since the asking script waits until
  // setFeaturePermission is called.
  connect(this, &QWebEnginePage::featurePermissionRequested, this,
          [this](const QUrl& origin, QWebEnginePage::Feature feature) {
            const bool allowed =
                is_app_origin(origin) && feature == QWebEnginePage::MediaAudioCapture;
            setFeaturePermission(origin, feature,
                                 allowed ? QWebEnginePage::PermissionGrantedByUser
                                         : QWebEnginePage::PermissionDeniedByUser);
          });
}

bool is_page_url(const QUrl& url) {
  if (!is_app_origin(url) || url.hasQuery()) return false;
  const QString path = url.path(QUrl::FullyDecoded);
  return path == QLatin1String("/index.html") || path == QLatin1String("/");
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  // Every document of the app origin would hold the bridge; only the page itself is one.
  return is_main_frame && is_page_url(url);
}

QWebEnginePage* AppPage::createWindow(WebWindowType) { return nullptr; }

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                       const QString&) {
  // No log is written; page tests read the console over the debugging protocol.
}

}  // namespace bc::desktop::shell
