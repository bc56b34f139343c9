// The desktop process from start to Quit.
//
// Order: the app scheme is registered; the instance is claimed (a second start writes its stamp
// and ends with 0, no window); the vault key is obtained and set; the managed states exist; the
// application context (window settings, injected script) is built on a thread with an 8 MiB
// stack; then the window `main` shows app://localhost/index.html, the tray and the activation
// watcher start, and the message loop runs until "Quit" (or SIGTERM/SIGINT, which quit the same
// way). Start-up failures show one information dialog and end with 0 (with no display to show it
// on, its title and text go to standard error instead); a context or shell that cannot be built
// ends with 101 after a line on standard error. The command line is never read, nor, as shipped,
// the web engine's switches in the environment.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include "core/ops/history_schema.hpp"
#include "core/pairing/pair_protocol.hpp"
#include "core/profile/profile_protocol.hpp"
#include "core/signal/offer_handler.hpp"
#include "core/transfer/endpoint.hpp"
#include "core/vault/vault.hpp"
#include "core/vault/vault_migration.hpp"
#include "desktop/commands/dispatcher.hpp"
#include "desktop/commands/inbox_loop.hpp"
#include "desktop/commands/media_commands.hpp"
#include "desktop/commands/pairing_commands.hpp"
#include "desktop/commands/transfer_state.hpp"
#include "desktop/shell/activation_watcher.hpp"
#include "desktop/shell/app_scheme.hpp"
#include "desktop/shell/background_tasks.hpp"
#include "desktop/shell/bridge.hpp"
#include "desktop/shell/dialogs.hpp"
#include "desktop/shell/first_paint.hpp"
#include "desktop/shell/main_window.hpp"
#include "desktop/shell/shell_services.hpp"
#include "desktop/shell/startup.hpp"
#include "desktop/shell/tray.hpp"
#include "desktop/shell/user_verifier.hpp"
#include "desktop/shell/web_page.hpp"
#include "platform/allocator.hpp"
#include "platform/user_folders.hpp"

namespace bc::desktop::shell {
namespace {

// The fixed configuration the shell starts from.
struct AppContext {
  QString injected_script;  // qwebchannel.js, then our bridge, with the version in front
  bool ok = false;
  std::string error;
};

AppContext build_context() {
  AppContext context;
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QFile bridge(QStringLiteral(":/shell/bridge.js"));
  if (!channel.open(QIODevice::ReadOnly)) {
    context.error = "the web channel script is missing";
    return context;
  }
  if (!bridge.open(QIODevice::ReadOnly)) {
    context.error = "the bridge script is missing";
    return context;
  }
  context.injected_script = QString::fromUtf8(channel.readAll()) +
                            QStringLiteral("\n;const BC_VERSION = \"" BRINDLECOVE_VERSION "\";\n") +
                            QString::fromUtf8(bridge.readAll());
  context.ok = true;
  return context;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_context_on_own_thread() {
  AppContext result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto run = [](void* out) -> void* {
    *static_cast<AppContext*>(out) = build_context();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, run, &result) != 0) {
    pthread_attr_destroy(&attr);
    result.error = "could not start the thread that builds the application context";
    return result;
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return result;
}

// Whether a person can see a window: the platform Qt will use is not one that draws nowhere
// (offscreen, minimal), and the display server it needs is named. Without one, a dialog would
// either abort the program (no display to connect to) or wait for ever for a click.
bool can_show_dialogs() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM").toLower();
  if (platform.startsWith("offscreen") || platform.startsWith("minimal")) return false;
  const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
  const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (platform.isEmpty()) return x11 || wayland;
  if (platform.startsWith("xcb")) return x11;
  if (platform.startsWith("wayland")) return wayland;
  return true;  // a platform that draws on its own device (framebuffer, EGL, VNC)
}

int show_start_dialog(int& argc, char** argv, const StartFailure& failure) {
  const char* title = dialog_title(failure.dialog);
  const std::string text = dialog_text(failure.dialog, failure.cause);
  if (!can_show_dialogs()) {
    std::fprintf(stderr, "%s: %s\n", title, text.c_str());
    return 0;
  }
  QApplication app(argc, argv);
  QMessageBox box(QMessageBox::Information, QString::fromUtf8(title), QString::fromStdString(text),
                  QMessageBox::Ok);
  box.exec();
  return 0;
}

// Forwards events to the page's bridge until the bridge goes away at the end of the process;
// background tasks that outlive it (the inbox loop, push waiters) then emit into nothing.
class DetachableEmitter : public commands::Emitter {
 public:
  bool emit_event(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    return target_ && target_->emit_event(event, std::move(payload_json));
  }
  void attach(commands::Emitter* target) {
    std::lock_guard lock(mutex_);
    target_ = target;
  }

 private:
  std::mutex mutex_;
  commands::Emitter* target_ = nullptr;  // guarded by mutex_
};

int quit_pipe[2] = {-1, -1};

void on_quit_signal(int) {
  const char c = 'q';
  (void)!::write(quit_pipe[1], &c, 1);
}

#ifndef BC_TEST_SEAMS
// Qt's web engine also takes switches from the environment: a remote-debugging port (open to every
// local program, which could then drive the page and reach the device's keys) or any Chromium
// switch. The program as shipped takes none of them; test builds keep them, since the page tests
// drive the page over that port.
void forget_web_engine_switches() {
  for (const char* name : {"QTWEBENGINE_REMOTE_DEBUGGING", "QTWEBENGINE_CHROMIUM_FLAGS"}) {
    ::unsetenv(name);
  }
}
#endif

int run(char* program_name) {
  // The program takes no arguments: Qt and its web engine see the program's name alone, so no
  // switch (a debugging port, a platform, a style) can be handed to them on the command line; the
  // shipped program takes none from the environment either (forget_web_engine_switches).
  int argc = 1;
  char* argv[] = {program_name, nullptr};
  register_app_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  auto claim = claim_instance();
  if (std::holds_alternative<SecondStart>(claim)) return 0;
  if (auto* failure = std::get_if<StartFailure>(&claim))
    return show_start_dialog(argc, argv, *failure);
  auto& first = std::get<FirstStart>(claim);
  // Before anything opens it: a damaged history database is set aside and started afresh (the
  // page tells the user when it starts). A failure to set it aside leaves it for the uses after.
  (void)core::ops::check_history_at_start(first.data_dir / "history.db");

  {
    auto protection = platform::user_key_protection();
    const std::string cause =
        unlock_vault(*protection, first.data_dir / core::vault::kVaultKeyFileName);
    if (!cause.empty()) {
      return show_start_dialog(argc, argv, StartFailure{StartDialog::vault_key_failure, cause});
    }
  }

  // Plain notes and voice files still on disk become private; whatever happens, start-up goes on.
  (void)core::vault::migrate_vault(first.data_dir / "history.db");
  // No recording waits to be sent across a restart: the page that held it is gone.
  commands::remove_leftover_recordings();
  // The router, once something starts it, answers offers (with the not-accepting refusal while no
  // inbox is registered) instead of refusing the protocol.
  core::signal::install_offer_handler();
  // Pairing requests and name exchanges are served from the router's first start on.
  core::pairing::install_pair_handler();
  core::profile::install_profile_handler();

  // Managed states; the lock lives in `first` until the process ends. They, and the context
  // below, are never destroyed: background tasks of the runtime may use them until exit.
  auto& inbox = *new commands::InboxState();
  auto& shares = *new commands::Shares();
  auto& pair = *new commands::PairState();

  AppContext app_context = build_context_on_own_thread();
  if (!app_context.ok) {
    std::cerr << "could not build the application context: " << app_context.error << "\n";
    return 101;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Brindlecove"));
  QApplication::setApplicationVersion(QStringLiteral(BRINDLECOVE_VERSION));
  QApplication::setWindowIcon(app_icon());
  QApplication::setQuitOnLastWindowClosed(false);

  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quit_pipe) == 0) {
    auto* notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QApplication::exit(0); });
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }

  auto& context = *new commands::Context();
  auto& emitter = *new DetachableEmitter();
  context.spawner = new RuntimeSpawner();
  context.launcher = new DesktopLauncher();
  context.inbox = &inbox;
  context.pair = &pair;
  context.shares = &shares;
  context.picker = new DialogPicker();
  context.prompter = new MessageBoxPrompter();
  context.emitter = &emitter;
  context.downloads_folder = [] { return platform::user_folder(platform::UserFolder::downloads); };
  commands::Dispatcher dispatcher(context, commands::standard_bodies());

  // A lasting profile (not off the record): the page's storage and the saved entries of its form
  // fields are kept between runs, in the web engine's own folder for this profile name.
  auto* profile = new QWebEngineProfile(QStringLiteral("brindlecove"));
  auto* scheme_handler = new AppSchemeHandler(profile);
  profile->installUrlSchemeHandler(kAppScheme, scheme_handler);
  auto* interceptor = new LocalOnlyInterceptor(profile);
  profile->setUrlRequestInterceptor(interceptor);

  auto* page = new AppPage(profile);
  Bridge bridge(dispatcher);
  emitter.attach(&bridge);
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("bridge"), &bridge);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  QWebEngineScript script;
  script.setName(QStringLiteral("brindlecove-bridge"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  script.setSourceCode(app_context.injected_script);
  page->scripts().insert(script);
  auto* settings = page->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);

  auto* window = new MainWindow(bridge);
  // Never destroyed: a check's task may still wait in it for a prompt when the process ends.
  context.verifier = new PamUserVerifier(window);
  window->setWindowIcon(app_icon());
  window->view()->setPage(page);
  window->view()->setContextMenuPolicy(Qt::NoContextMenu);

  report_first_paint(page);

  page->load(QUrl(QStringLiteral("app://localhost/index.html")));
  window->show();

  // Set-up: the tray (docked now or whenever a tray host appears), then the activation watcher.
  std::unique_ptr<QSystemTrayIcon> tray = make_tray(*window);
  window->set_close_policy([tray = tray.get()] { return tray_shown(*tray); },
                           [] { QApplication::exit(0); });
  std::optional<ActivationWatcher> watcher;
  watcher.emplace(first.data_dir / "desktop.activate", [window] {
    QMetaObject::invokeMethod(
        window,
        [window] {
          window->show_main_window();
          report_activation();
        },
        Qt::QueuedConnection);
  });

  // Then the transfers an earlier run left "active" are stopped (none of this run has started yet,
  // the event loop being still to come), the staged packages of an earlier run are published, the
  // file index's name index is built where it is missing, and the wake heartbeat starts.
  stop_leftover_transfers_at_start(first.data_dir / "history.db");
  start_republishing(first.data_dir / "history.db");
  (void)start_name_search_build(first.data_dir / "history.db");
  start_wake_heartbeat();
  commands::start_inbox_loop(context);
  // And the blob store lets go of what nothing needs any more.
  start_store_collection();

  const int code = QApplication::exec();

  // Peers sending to this device, or receiving from it, are told at once that it went.
  core::transfer::close_endpoint_for_exit(std::chrono::seconds(2));

  // Qt WebEngine wants the view, then the page, then the profile gone, in that order.
  emitter.attach(nullptr);
  watcher.reset();
  tray.reset();
  delete window;
  delete page;
  delete profile;
  return code;
}

}  // namespace
}  // namespace bc::desktop::shell

int main(int argc, char** argv) {
#ifndef BC_TEST_SEAMS
  // First, while no other thread could read the environment.
  bc::desktop::shell::forget_web_engine_switches();
#endif
  bc::platform::keep_freed_memory_for_reuse();
  try {
    static char fallback_name[] = "brindlecove";
    return bc::desktop::shell::run(argc > 0 && argv[0] ? argv[0] : fallback_name);
  } catch (const std::exception& e) {
    std::cerr << "error while running Brindlecove: " << e.what() << "\n";
    return 101;
  }
}
