// Test helper: a real HTTP server on 127.0.0.1 (port 0) that logs every request and answers with
// whatever the test sets, and an environment set-up (data directory and BRINDLECOVE_SERVER) that
// is restored afterwards.
#pragma once

#include <httplib.h>

#include "core/engine/test_support.hpp"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bc::core::testing {

// One request as it arrived. The header map ignores case in names and keeps repeated headers as
// separate entries.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
};

// The constructor returns only once the server is running, so a test can send requests straight
// away. Requests are handled on the server's threads while the test reads the log, hence the lock
// and the copies.
class LoopbackService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackService() {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        // The lock covers the log entry and a copy of the handler, not the handler's run. A
        // handler may therefore call log() or answer() without deadlock, and its own request is
        // already in the log.
        std::lock_guard lock(mutex_);
        log_.push_back({req.method, req.path, {req.headers.begin(), req.headers.end()}, req.body});
        handler = handler_;
      }
      if (handler) handler(req, res);
    };
    // Only these routes are registered: a PUT, for example, reaches neither the log nor the
    // handler.
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Delete(".*", handle);
    // Binding comes before the thread starts, so port_ is set before anything can connect or call
    // origin().
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackService() { stop(); }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;

  // May be called early to simulate a service that went away; the joinable check lets the
  // destructor call it again.
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  std::vector<LoggedRequest> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards handler_ and log_
  Handler handler_;
  std::vector<LoggedRequest> log_;
};

using ScopedEnv = engine::testing::ScopedEnv;

}  // namespace bc::core::testing
