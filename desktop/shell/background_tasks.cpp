#include "desktop/shell/background_tasks.hpp"

#include <memory>

#include <asio/post.hpp>

#include "core/cloud/wake_receiver.hpp"
#include "core/engine/runtime.hpp"
#include "core/files/name_search.hpp"
#include "core/history/name_claims.hpp"
#include "core/history/transfers.hpp"
#include "core/packages/received_packages.hpp"
#include "core/transfer/blob_store.hpp"
#include "core/transfer/staging_folders.hpp"

namespace bc::desktop::shell {

void stop_leftover_transfers_at_start(const std::filesystem::path& history_db) {
  core::history::run_stop_leftover_transfers_once(history_db);
}

void start_republishing(std::filesystem::path history_db) {
  asio::post(core::engine::Runtime::instance().blocking_pool(), [db = std::move(history_db)] {
    try {
      (void)core::packages::republish_staged_packages(db);
      // Then the hidden folders of receives an earlier run left unfinished; the packages still
      // staged after publishing stay for the next start.
      (void)core::transfer::remove_leftover_staging(db);
      // And the names receives the earlier run was killed in still held (empty files, folders).
      (void)core::history::remove_abandoned_claims(db);
    } catch (...) {
      // Start-up goes on; the package is tried again at the next start.
    }
  });
}

std::future<void> start_name_search_build(std::filesystem::path history_db) {
  auto ended = std::make_shared<std::promise<void>>();
  auto future = ended->get_future();
  asio::post(core::engine::Runtime::instance().blocking_pool(),
             [db = std::move(history_db), ended = std::move(ended)] {
               try {
                 // A damaged index is found here and dropped, and built again below. Until it is
                 // complete, searches scan every row as before; a failure is tried again at the
                 // next start.
                 (void)core::files::check_name_search(db);
                 (void)core::files::build_name_search(db);
               } catch (...) {
               }
               ended->set_value();
             });
  return future;
}

void start_store_collection() {
  core::engine::spawn([]() -> asio::awaitable<void> {
    try {
      (void)co_await core::transfer::get_blob_store();
    } catch (...) {
    }
  });
}

void start_wake_heartbeat() { core::engine::spawn(wake_heartbeat_loop()); }

asio::awaitable<void> wake_heartbeat_loop(std::chrono::steady_clock::duration pause) {
  for (;;) {
    try {
      auto registration = [] { return core::cloud::register_desktop_wake_listener(); };
      (void)co_await core::engine::run_blocking(registration);
    } catch (...) {
      // A job that ended abnormally counts as one more failed heartbeat.
    }
    co_await core::engine::sleep_for(pause);
  }
}

}  // namespace bc::desktop::shell
