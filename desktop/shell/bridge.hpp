// The IPC bridge between the page and the dispatcher, published on the QWebChannel as "bridge".
//
// The page calls `invoke(id, name, argsJson)`; the bridge parses the arguments (text that is not
// JSON counts as no arguments object), hands the call to `dispatch_command` and answers through
// the `replied(id, ok, text)` signal: ok with the result's JSON text, or not ok with the bare
// message. A name the dispatcher does not know is answered "Command {} not found". Answers and
// events may come from any thread: they are posted to the main thread before the signal is
// emitted. Events go out as `emitted(event, payloadJson)` to every page.
#pragma once

#include <QObject>
#include <QString>

#include "desktop/commands/context.hpp"
#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::shell {

class Bridge : public QObject, public commands::Emitter {
  Q_OBJECT
 public:
  Bridge(commands::Dispatcher& dispatcher, QObject* parent = nullptr)
      : QObject(parent), dispatcher_(dispatcher) {}

  Q_INVOKABLE void invoke(const QString& id, const QString& name, const QString& args_json);

  bool emit_event(std::string_view event, std::string payload_json) override;

 signals:
  void replied(const QString& id, bool ok, const QString& text);
  void emitted(const QString& event, const QString& payload);

 private:
  commands::Dispatcher& dispatcher_;
};

}  // namespace bc::desktop::shell
