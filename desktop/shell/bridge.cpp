/*
 * Carries calls from the page to the command dispatcher and brings answers and events back as Qt
 * signals. invoke ties the page's id to a BridgeSink, so an answer finds its call however late it
 * comes. The sink and emit_event queue their signals on the bridge's thread; only the not-found
 * answer is emitted directly, inside invoke.
 */
#include "desktop/shell/bridge.hpp"

#include <QMetaObject>
#include <QPointer>

namespace bc::desktop::shell {
namespace {

class BridgeSink : public commands::ReplySink {
 public:
  BridgeSink(Bridge* bridge, QString id) : bridge_(bridge), id_(std::move(id)) {}
  void resolve(std::string json) override { send(true, std::move(json)); }
  void reject(std::string message) override { send(false, std::move(message)); }

 private:
  void send(bool ok, std::string text) {
    Bridge* target = bridge_.data();
    if (!target) return;  // the window is gone with the process
    // Queued even when the answer comes on the bridge's own thread, so a command that answers at
    // once does not emit in the middle of invoke.
    QMetaObject::invokeMethod(
        target,
        [bridge = bridge_, id = id_, ok, text = std::move(text)]() mutable {
          if (bridge)
            emit bridge->replied(
                id, ok, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        },
        Qt::QueuedConnection);
  }
  QPointer<Bridge> bridge_;
  QString id_;
};

}  // namespace

void Bridge::invoke(const QString& id, const QString& name, const QString& args_json) {
  const QByteArray utf8 = args_json.toUtf8();
  // The last argument turns exceptions off: broken text gives a discarded value, replaced below by
  // null, and the command is still dispatched.
  nlohmann::json args = nlohmann::json::parse(utf8.begin(), utf8.end(), nullptr, false);
  if (args.is_discarded()) args = nlohmann::json();
  const QByteArray name_utf8 = name.toUtf8();
  std::string command(name_utf8.constData(), static_cast<std::size_t>(name_utf8.size()));
  commands::Call call{command, commands::Payload(std::move(args)),
                      commands::Reply(std::make_unique<BridgeSink>(this, id))};
  if (!dispatcher_.dispatch_command(std::move(call))) {
    emit replied(id, false, QString::fromStdString(commands::not_found_message(command)));
  }
}

// The event name is copied into the queued call because the view may not outlive this one. True
// means the call was queued, not that a page received it.
bool Bridge::emit_event(std::string_view event, std::string payload_json) {
  QPointer<Bridge> self(this);
  return QMetaObject::invokeMethod(
      this,
      [self, event = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size())),
       payload = std::move(payload_json)] {
        if (self)
          emit self->emitted(
              event, QString::fromUtf8(payload.data(), static_cast<qsizetype>(payload.size())));
      },
      Qt::QueuedConnection);
}

}  // namespace bc::desktop::shell
