// The answer channel of one page call.
//
// A `Reply` answers exactly once: `resolve` with a JSON text (the promise resolves with it) or
// `reject` with a message text (the promise rejects with that bare text). Later answers are
// ignored. A Reply that is destroyed unanswered (a task that died, a body that forgot) rejects
// with "the command ended without an answer", so no page promise is ever left pending.
// Movable, not copyable; the sink may be called from any thread (the shell forwards it).
#pragma once

#include <memory>
#include <string>

namespace bc::desktop::commands {

class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string message) = 0;
};

class Reply {
 public:
  Reply() = default;
  explicit Reply(std::unique_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      drop();
      sink_ = std::move(other.sink_);
    }
    return *this;
  }
  ~Reply() { drop(); }

  void resolve(std::string json) {
    if (auto sink = std::move(sink_)) sink->resolve(std::move(json));
  }
  void reject(std::string message) {
    if (auto sink = std::move(sink_)) sink->reject(std::move(message));
  }
  bool answered() const { return sink_ == nullptr; }
  // Gives up the channel without answering (the shell then answers for the dispatcher).
  std::unique_ptr<ReplySink> release() { return std::move(sink_); }

 private:
  void drop() {
    if (sink_) reject("the command ended without an answer");
  }
  std::unique_ptr<ReplySink> sink_;
};

}  // namespace bc::desktop::commands
