#include "core/cloud/features.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>

#include "core/cloud/service_client.hpp"
#include "core/engine/settings.hpp"
#include "core/engine/unix_now.hpp"

namespace bc::core::cloud {

using engine::Result;

namespace {

constexpr std::int64_t kRefreshAfterSecs = 3600;
constexpr std::size_t kRefreshStackBytes = 2 * 1024 * 1024;

std::atomic<bool> g_refresh_running{false};
std::atomic<std::int64_t (*)()> g_clock{nullptr};
std::atomic<bool> g_thread_start_fails{false};
std::atomic<void (*)()> g_after_due_check{nullptr};

std::int64_t now_secs() {
  if (auto* clock = g_clock.load()) return clock();
  return engine::unix_now();
}

bool refresh_due() {
  const auto fetched = engine::setting_i64("features_fetched_at");
  const auto tried = engine::setting_i64("features_tried_at");
  if (!fetched && !tried) return true;
  const std::int64_t reference = std::max(fetched.value_or(INT64_MIN), tried.value_or(INT64_MIN));
  // Stamps in the future (a clock moved back) give a negative age: no refresh until it passes.
  const std::int64_t now = now_secs();
  if (reference < 0 && now > INT64_MAX + reference) return true;
  return now - reference > kRefreshAfterSecs;
}

void* refresh_thread_main(void*) {
  fetch_features();
  return nullptr;
}

// Starts the refresh on a detached thread; false when no thread could be started.
bool start_refresh_thread() {
  if (g_thread_start_fails.load()) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool started = pthread_attr_setstacksize(&attr, kRefreshStackBytes) == 0 &&
                 pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
  if (started) {
    pthread_t thread;
    started = pthread_create(&thread, &attr, refresh_thread_main, nullptr) == 0;
  }
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace

bool feature_enabled(std::string_view name) {
  if (refresh_due()) {
    if (auto* pause = g_after_due_check.load()) pause();
    if (!g_refresh_running.exchange(true, std::memory_order_acq_rel)) {
      // The stamps read above may predate a refresh that finished since: only a refresh still
      // due once the guard is held is started (the refresh writes its stamps before it lets go).
      if (!refresh_due() || !start_refresh_thread()) {
        g_refresh_running.store(false, std::memory_order_release);
      }
    }
  }
  const engine::Json features = cached_features();
  if (features.is_object()) {
    const auto it = features.find(std::string(name));
    if (it != features.end() && it->is_boolean()) return it->get<bool>();
  }
  return name == "speed_hud";
}

void fetch_features() {
  auto request = api_request("GET", server_base_url() + "/v1/features");
  request.timeout = std::chrono::seconds(5);
  bool stored = false;
  if (auto answer = send_request(request, "could not fetch the feature switches")) {
    auto value = read_api_response(*answer);
    if (value && value->is_object()) {
      // Write failures are ignored: the stamps decide the next attempt.
      (void)engine::set_setting(kFeaturesCacheKey, engine::write_json_sorted(*value));
      (void)engine::set_setting("features_fetched_at", std::to_string(now_secs()));
      stored = true;
    }
  }
  if (!stored) (void)engine::set_setting("features_tried_at", std::to_string(now_secs()));
  g_refresh_running.store(false, std::memory_order_release);
}

Result<engine::Json> fetch_plan() {
  auto token = read_token(
      "not enrolled — plans apply to enrolled devices (everything P2P is unlimited anyway)");
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = api_request("GET", server_base_url() + "/v1/plan");
  request.token = std::move(*token);
  auto answer = send_request(request, "could not reach the server");
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_api_response(*answer);
}

namespace feature_testing {
void set_clock(std::int64_t (*now)()) { g_clock.store(now); }
void set_thread_start_fails(bool fails) { g_thread_start_fails.store(fails); }
void set_after_due_check(void (*pause)()) { g_after_due_check.store(pause); }
bool refresh_running() { return g_refresh_running.load(std::memory_order_acquire); }
}  // namespace feature_testing

}  // namespace bc::core::cloud
