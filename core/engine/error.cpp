/*
 * Builds and prints errors as a linked chain of messages, the outermost first, each record owning
 * its cause. The factories fill a Record and hand it to the constructor, which also captures a
 * stack trace when BRINDLECOVE_BACKTRACE asks for one; wrap puts a new layer in front of an
 * existing chain by taking over its record. The text methods read the chain back through message()
 * and causes(). A moved-from error has a null record, which the readers treat as an empty message
 * without causes.
 */
#include "core/engine/error.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace bc::core::engine {

// One layer of the chain: its message and the next cause inward.
struct EngineError::Record {
  std::string message;
  std::unique_ptr<Record> cause;
  std::string backtrace;  // empty unless capture is on
};

namespace {

// Read once, on the first call, so later changes to the variable have no effect. An empty value or
// exactly "0" means off; anything else, even "false", means on.
bool backtrace_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("BRINDLECOVE_BACKTRACE");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return enabled;
}

// Lists at most 64 frames, one per line. backtrace_symbols returns a single malloc'ed block, so
// only the array is freed; when it returns null, frames print as "?" and free does nothing.
std::string capture_backtrace() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "  ";
    text += std::to_string(i);
    text += ": ";
    text += symbols != nullptr ? symbols[i] : "?";
    text += '\n';
  }
  std::free(symbols);
  return text;
}

// Works from the innermost message outwards, because each new layer takes ownership of the chain
// built so far: {"a", "b"} first makes b, then a with b as its cause. An empty list gives null,
// meaning no cause.
std::unique_ptr<EngineError::Record> chain_of(std::vector<std::string> messages) {
  std::unique_ptr<EngineError::Record> head;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    auto layer = std::make_unique<EngineError::Record>();
    layer->message = std::move(*it);
    layer->cause = std::move(head);
    head = std::move(layer);
  }
  return head;
}

}  // namespace

EngineError::EngineError(std::unique_ptr<Record> record) : record_(std::move(record)) {
  if (record_ && backtrace_enabled()) record_->backtrace = capture_backtrace();
}

EngineError::EngineError(EngineError&&) noexcept = default;
EngineError& EngineError::operator=(EngineError&&) noexcept = default;

// Each pass of the loop frees a record whose cause has already been moved out, so record
// destructors do not nest.
EngineError::~EngineError() {
  // Unlink the chain iteratively so a very long chain cannot exhaust the stack.
  std::unique_ptr<Record> next = record_ ? std::move(record_->cause) : nullptr;
  while (next) next = std::move(next->cause);
}

EngineError EngineError::message(std::string_view text) {
  auto record = std::make_unique<Record>();
  record->message = std::string(text);
  return EngineError(std::move(record));
}

EngineError EngineError::formatted(std::string_view tmpl,
                                   std::initializer_list<std::string_view> args) {
  return message(format_template(tmpl, args));
}

EngineError EngineError::missing(std::string_view text) { return message(text); }

EngineError EngineError::from_library(std::string description, std::vector<std::string> inner) {
  auto record = std::make_unique<Record>();
  record->message = std::move(description);
  record->cause = chain_of(std::move(inner));
  return EngineError(std::move(record));
}

EngineError EngineError::from_error_code(std::error_code code) {
  return from_library(code.message());
}

EngineError EngineError::from_errno(int error_number) {
  return from_error_code(std::error_code(error_number, std::generic_category()));
}

// The library's description goes in front of its own causes: context("a", "b", {"c"}) reads "a: b:
// c" in full_text.
EngineError EngineError::context(std::string_view text, std::string library_description,
                                 std::vector<std::string> inner) {
  auto record = std::make_unique<Record>();
  record->message = std::string(text);
  inner.insert(inner.begin(), std::move(library_description));
  record->cause = chain_of(std::move(inner));
  return EngineError(std::move(record));
}

EngineError EngineError::context(std::string_view text, std::error_code code) {
  return context(text, code.message());
}

EngineError EngineError::wrap(std::string_view text, EngineError inner) {
  auto record = std::make_unique<Record>();
  record->message = std::string(text);
  record->cause = std::move(inner.record_);
  return EngineError(std::move(record));
}

EngineError EngineError::ticket_context(std::string parser_description) {
  return context("that doesn't look like a Brindlecove ticket", std::move(parser_description));
}

EngineError EngineError::trash_failure(std::string_view description) {
  return formatted("could not move to trash: {}", {description});
}

EngineError EngineError::with_context(std::string_view text) && {
  return wrap(text, std::move(*this));
}

// The view points into the record, so it must not be used after that record is destroyed.
std::string_view EngineError::message() const {
  return record_ ? std::string_view(record_->message) : std::string_view();
}

std::vector<std::string> EngineError::causes() const {
  std::vector<std::string> out;
  if (!record_) return out;
  for (const Record* layer = record_->cause.get(); layer != nullptr; layer = layer->cause.get()) {
    out.push_back(layer->message);
  }
  return out;
}

std::string EngineError::short_text() const { return std::string(message()); }

std::string EngineError::full_text() const {
  std::string text(message());
  for (const auto& cause : causes()) {
    text += ": ";
    text += cause;
  }
  return text;
}

// A lone cause is printed without a number; from two causes on they are numbered from 0, the
// outermost first.
std::string EngineError::diagnostic_text() const {
  std::string text(message());
  const auto chain = causes();
  if (!chain.empty()) {
    text += "\n\nCaused by:";
    for (std::size_t i = 0; i < chain.size(); ++i) {
      text += "\n    ";
      if (chain.size() > 1) {
        text += std::to_string(i);
        text += ": ";
      }
      text += chain[i];
    }
  }
  if (record_ && !record_->backtrace.empty()) {
    text += "\n\nStack backtrace:\n";
    text += record_->backtrace;
  }
  return text;
}

bool EngineError::has_backtrace() const { return record_ && !record_->backtrace.empty(); }

EngineError EngineError::clone() const {
  if (!record_) return EngineError(nullptr);
  std::vector<std::string> chain = causes();
  auto record = std::make_unique<Record>();
  record->message = record_->message;
  record->cause = chain_of(std::move(chain));
  record->backtrace = record_->backtrace;
  return EngineError(std::move(record));
}

// Placeholders are filled from left to right, and inserted text is not scanned again, so a "{}"
// inside an argument stays. "{} of {}" with the one argument "x" gives "x of {}"; surplus
// arguments are ignored.
std::string format_template(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size());
  auto arg = args.begin();
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    if (arg != args.end() && tmpl.compare(pos, 2, "{}") == 0) {
      out += *arg++;
      pos += 2;
    } else {
      out += tmpl[pos++];
    }
  }
  return out;
}

}  // namespace bc::core::engine
