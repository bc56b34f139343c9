#include "core/engine/runtime.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <future>
#include <memory>

#include <asio/error.hpp>

namespace bc::core::engine {

namespace {

thread_local bool tls_on_runtime_thread = false;

unsigned async_thread_count(unsigned requested) {
  if (requested != 0) return requested;
  // Small on purpose: the engine's async work is I/O bound; heavy work goes to the blocking pool.
  // Two, whatever the machine: every hop between a stream's strand and its reader wakes an idle
  // thread of the pool, and with more of them a transfer spends its time waking and migrating
  // (measured on 8 cores, a 1 GiB receive on loopback: 1.0 s with two threads, 1.1 s with three,
  // 1.6 s with four). Two still let a transfer's packets and its reader run side by side.
  return 2;
}

// Blocking work includes waits on people (prompts) and on the network, so the pool is wider than
// the machine has cores.
unsigned blocking_thread_count(unsigned requested) { return requested != 0 ? requested : 16; }

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : keep_running_(asio::make_work_guard(io_)),
      blocking_(blocking_thread_count(options.blocking_threads)) {
  const unsigned n = async_thread_count(options.async_threads);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      tls_on_runtime_thread = true;
      io_.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Runtime& Runtime::instance() {
  // Never destroyed: tasks may still run while other statics are torn down at exit, and a
  // runtime destroyed first would leave them without threads. The process's end reclaims it.
  // Runtime threads must stop before the statics their handlers touch are destroyed. Handlers
  // across the engine turn Asio errors into messages, so Asio's error categories are made first
  // and the stop is registered after them: exit runs the stop before it destroys them.
  static Runtime* const runtime = [] {
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    auto* created = new Runtime();
    std::atexit([] { instance().stop_for_exit(); });
    return created;
  }();
  return *runtime;
}

void Runtime::stop_for_exit() noexcept {
  std::lock_guard lock(shutdown_mutex_);
  if (threads_.empty()) return;
  keep_running_.reset();
  io_.stop();
  blocking_.stop();
  for (auto& t : threads_) {
    // exit called from a handler: that thread cannot wait for itself and is ending anyway.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads_.clear();
  join_blocking_for_exit();
}

void Runtime::join_blocking_for_exit() noexcept {
  // A pool thread that ends while exit runs the libraries' finalisers frees its thread-specific
  // data (a TLS or HTTP library's per-thread state) after the library itself did: seen as a
  // double free as a test process ended. The stopped pool's threads are waited for, but only
  // briefly, on a thread of its own: a job stuck in a prompt or a slow request must not hold up
  // the end (its thread then ends with the process), and a job that called exit cannot be waited
  // for at all.
  if (blocking_.get_executor().running_in_this_thread()) return;
  try {
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    std::thread([this, joined] {
      blocking_.join();
      joined->set_value();
    }).detach();
    done.wait_for(kBlockingExitWait);
  } catch (...) {
    // No thread to wait with: the end goes on as it would have without the wait.
  }
}

bool Runtime::on_runtime_thread() noexcept { return tls_on_runtime_thread; }

asio::any_io_executor Runtime::make_task_executor() {
  return asio::any_io_executor(asio::make_strand(io_.get_executor()));
}

void Runtime::shutdown() {
  assert(!on_runtime_thread());
  std::lock_guard lock(shutdown_mutex_);
  if (threads_.empty()) return;
  keep_running_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace bc::core::engine
