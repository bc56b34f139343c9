// Bodies of the receiving-link (drop) and browser-link commands.
//
// drop_open(ttlMins): {code, url, expires_in, qr_svg} in that order, the QR code of `url`; a QR
//   failure answers "could not build a QR code" alone. drop_pending: the waiting drops as
//   [{id, filename, size, created_at}]. drop_drain(destDir): the paths saved by one drain, as
//   texts. drop_close(code): null. The minutes, folder and code pass on unchecked.
// web_link(ticket, filename, size, keepDays): creates the link, then polls its status every 2 s
//   until "ready" (answers the url), "expired" or "error", or until 1800 s after the creation.
// web_link_for_path(path): shares that one file (a folder is refused after its share started
//   and is dropped: "links are for single files — zip the folder first"), creates a link for 7
//   days, polls until "ready" (every other status but "error" keeps waiting), drops the share on
//   every way out and answers the url. The share's own failure answers its short text; the
//   service's failures answer in full.
//
// These run on the command's own task thread (the dispatcher spawns each runtime-task command on
// a thread of its own), so the service requests never run on an async worker and the pauses
// between status requests hold no runtime or blocking-pool thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "core/cloud/browser_links.hpp"
#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands {

using core::engine::Result;

BodyResult drop_open(Context& context, const Args& args);
BodyResult drop_pending(Context& context, const Args& args);
BodyResult drop_drain(Context& context, const Args& args);
BodyResult drop_close(Context& context, const Args& args);
BodyResult web_link(Context& context, const Args& args);
BodyResult web_link_for_path(Context& context, const Args& args);

inline constexpr std::chrono::seconds kLinkDeadline{1800};
inline constexpr std::chrono::seconds kLinkPollInterval{2};

// The wait for the gateway: how each final status ends it.
struct LinkWaitTexts {
  std::string_view too_long;
  std::string_view error;
  // Empty: "expired" is not final and the wait goes on.
  std::string_view expired;
};
inline constexpr LinkWaitTexts kWebLinkTexts{
    "the gateway is taking too long — the link may still complete; try it in a browser",
    "the gateway could not fetch the file — is the share still running?",
    "the link expired before the upload finished"};
inline constexpr LinkWaitTexts kPathLinkTexts{"the gateway is taking too long — try again",
                                              "the gateway could not fetch the file", ""};

// The clock and pause of the wait; the real ones by default, a test's own to cover 1800 s.
struct LinkClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<void(std::chrono::steady_clock::duration)> pause =
      [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); };
};

// Polls `browser_link_status(link.code)` as both commands do and answers the url, or the
// failure (a status request's failure unchanged, the wait's own as messages of `texts`).
Result<std::string> wait_for_browser_link(const core::cloud::BrowserLink& link,
                                          const LinkWaitTexts& texts, const LinkClock& clock);

// The bodies with another clock (tests).
BodyResult web_link_with(const Args& args, const LinkClock& clock);
BodyResult web_link_for_path_with(const Args& args, const LinkClock& clock);

}  // namespace bc::desktop::commands
