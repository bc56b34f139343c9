// The engine's one error type and the result type every fallible operation returns.
//
// An EngineError is a single owning handle (one pointer wide, movable, not copyable) to a heap
// record: the outermost message and an optional chain of causes, outermost first. Library errors
// never cross an engine interface in their own type; they are turned into an EngineError where
// they occur, either plainly (the library's own description becomes the message) or under a
// context message that names the step that failed. A context layer never rewrites its cause, so
// the full rendering always ends with the innermost description.
//
// Renderings:
//   short_text()      the outermost message only;
//   full_text()       the outermost message, then ": " and each cause's message, outermost first;
//   diagnostic_text() for logs only: the message, then "Caused by:" with one indented line per
//                     cause (numbered when there are several), then a stack trace when one was
//                     captured.
// A stack trace is captured at construction only when the environment variable
// BRINDLECOVE_BACKTRACE is set to a value other than "0" (read once per process).
//
// Thread: an error may be moved between threads; it is never shared by two owners. A moved-from
// error renders as the empty text.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace bc::core::engine {

class EngineError {
 public:
  // Fixed message without cause, e.g. "needs a name".
  static EngineError message(std::string_view text);
  // A message made from a template whose "{}" placeholders are replaced by `args` in order.
  // A template without placeholders yields the same as message().
  static EngineError formatted(std::string_view tmpl, std::initializer_list<std::string_view> args);
  // An expected optional value is absent, e.g. "cannot determine a data directory".
  static EngineError missing(std::string_view text);

  // Plain conversion of a library failure: its own description is the message and its inner
  // causes (if the library reports any) follow as the chain, outermost first.
  static EngineError from_library(std::string description, std::vector<std::string> inner = {});
  // Plain conversion of an operating-system error (the system's description, e.g. "No such file
  // or directory").
  static EngineError from_error_code(std::error_code code);
  static EngineError from_errno(int error_number);

  // A fixed or formatted context message around a library failure.
  static EngineError context(std::string_view text, std::string library_description,
                             std::vector<std::string> inner = {});
  static EngineError context(std::string_view text, std::error_code code);
  // A context message around an engine error, keeping the inner error's whole chain.
  static EngineError wrap(std::string_view text, EngineError inner);
  // Receiving from a ticket text: "that doesn't look like a Brindlecove ticket" around the
  // ticket parser's error description.
  static EngineError ticket_context(std::string parser_description);
  // "could not move to trash: {}" with the trash facility's description; no cause.
  static EngineError trash_failure(std::string_view description);

  EngineError(EngineError&&) noexcept;
  EngineError& operator=(EngineError&&) noexcept;
  EngineError(const EngineError&) = delete;
  EngineError& operator=(const EngineError&) = delete;
  ~EngineError();

  // This error wrapped in a context message (same as wrap(text, std::move(*this))).
  [[nodiscard]] EngineError with_context(std::string_view text) &&;

  // The outermost message.
  [[nodiscard]] std::string_view message() const;
  // The causes' messages, outermost first (empty when there is no cause).
  [[nodiscard]] std::vector<std::string> causes() const;
  [[nodiscard]] std::string short_text() const;
  [[nodiscard]] std::string full_text() const;
  [[nodiscard]] std::string diagnostic_text() const;
  // True when a stack trace was captured at construction.
  [[nodiscard]] bool has_backtrace() const;

  // An independent copy of the whole chain (for the rare place that must hand one failure to
  // several waiters).
  [[nodiscard]] EngineError clone() const;

  struct Record;

 private:
  explicit EngineError(std::unique_ptr<Record> record);
  std::unique_ptr<Record> record_;
};

// The result of every fallible engine operation.
template <class T>
using Result = std::expected<T, EngineError>;

// Shorthand for returning a failure: `return bc::core::engine::fail(EngineError::message("..."));`.
inline std::unexpected<EngineError> fail(EngineError error) {
  return std::unexpected<EngineError>(std::move(error));
}
// Shorthand for a fixed-message failure.
inline std::unexpected<EngineError> fail(std::string_view message) {
  return std::unexpected<EngineError>(EngineError::message(message));
}

// Replaces each "{}" of `tmpl` with the next argument; surplus placeholders stay as they are,
// surplus arguments are ignored.
std::string format_template(std::string_view tmpl, std::initializer_list<std::string_view> args);

}  // namespace bc::core::engine
