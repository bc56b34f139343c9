// Feature switches, the latest published version and the plan.
//
// The service's features document (GET /v1/features) is cached in the settings table:
// `features_cache` (compact JSON, keys in byte order), `features_fetched_at` (Unix seconds of the
// last successful fetch) and `features_tried_at` (of the last failed one). There is no in-memory
// copy: every lookup reads and parses the cached text anew (the readers of the cached document,
// cached_features, cached_latest_version and newer_version_available, are feature_cache.hpp).
//
// feature_enabled(name): the JSON boolean cached under `name`; without one, true for "speed_hud"
// and false for any other name. Never fails, never waits for the network. When the later of the
// two stamps lies more than 3,600 s back (or neither stamp exists) and no refresh is running, it
// first starts one refresh on a detached thread of its own (2 MiB stack); the answer comes from
// the copy as it was at the moment of the lookup. A process-wide guard lets exactly one refresh
// run at a time; the refresh clears it last, after its settings writes (release), and a thread
// that cannot be started clears it at once, so a later lookup tries again. A lookup that holds
// the guard reads the stamps again before it starts a refresh: one that saw the old stamps
// while another lookup's refresh ran must not start a second one after it.
//
// fetch_features: the refresh itself. A 2xx answer that is a JSON object replaces the cache and
// stamps `features_fetched_at`; anything else (transport failure, the 5 s limit, an error status,
// another value) stamps `features_tried_at` only. Reports nothing.
//
// fetch_plan: GET /v1/plan with the token; the answer's value unchanged. Errors: "not enrolled —
// plans apply to enrolled devices (everything P2P is unlimited anyway)" (no token, nothing sent),
// "could not reach the server" around the client's error, or the service's refusal.
//
// Thread: any. fetch_plan blocks (blocking pool); the refresh never runs on the runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cloud/feature_cache.hpp"
#include "core/engine/error.hpp"
#include "core/engine/json.hpp"

namespace bc::core::cloud {

using engine::Result;

bool feature_enabled(std::string_view name);
void fetch_features();
Result<engine::Json> fetch_plan();

// Seams for tests: the clock in Unix seconds (nullptr: the system clock), a refresh thread that
// fails to start, a call made by a lookup that found a refresh due, before it takes the guard
// (nullptr: none), and whether a refresh is running now.
namespace feature_testing {
void set_clock(std::int64_t (*now)());
void set_thread_start_fails(bool fails);
void set_after_due_check(void (*pause)());
bool refresh_running();
}  // namespace feature_testing

}  // namespace bc::core::cloud
