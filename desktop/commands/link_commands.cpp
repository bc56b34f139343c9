/*
 * Opens, lists, drains and closes receiving links, and makes browser links for a ready ticket or a
 * local file. Answers are JSON text, built with the ordered type so that keys keep the order in
 * which they are set. Both browser-link commands create the link first and then poll it in
 * wait_for_browser_link until the service calls it ready. A local file has to be shared before
 * that, because the link is made from the share's ticket. The _with forms take the clock, and the
 * plain commands pass a default one.
 */
#include "desktop/commands/link_commands.hpp"

#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/cloud/drops.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"
#include "core/pairing/pairing_code.hpp"
#include "core/transfer/share_path.hpp"
#include "desktop/commands/body_answers.hpp"
#include "desktop/commands/transfer_commands.hpp"

namespace bc::desktop::commands {

using core::engine::fail;
using core::engine::Result;

namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

constexpr std::uint32_t kPathLinkDays = 7;

}  // namespace

BodyResult drop_open(Context&, const Args& args) {
  auto link = core::cloud::open_receiving_link(args.u32(0));
  if (!link) return failed(link);
  auto svg = core::pairing::render_qr_svg(link->url);
  // The link stays open at the service; the page only learns that no code could be drawn.
  if (!svg) return std::unexpected(BodyError(std::string("could not build a QR code")));
  Ordered out = Ordered::object();
  out["code"] = link->code;
  out["url"] = link->url;
  out["expires_in"] = link->expires_in;
  out["qr_svg"] = std::move(*svg);
  return dump(out);
}

BodyResult drop_pending(Context&, const Args&) {
  auto items = core::cloud::list_drops();
  if (!items) return failed(items);
  Ordered list = Ordered::array();
  for (const auto& item : *items) list.push_back(core::cloud::drop_item_json(item));
  return dump(list);
}

BodyResult drop_drain(Context&, const Args& args) {
  auto saved = core::cloud::drain_drops(fs::path(args.text(0)));
  if (!saved) return failed(saved);
  Ordered list = Ordered::array();
  for (const auto& path : *saved) list.push_back(core::engine::path_to_text(path));
  return dump(list);
}

BodyResult drop_close(Context&, const Args& args) {
  auto closed = core::cloud::close_receiving_link(args.text(0));
  if (!closed) return failed(closed);
  return std::string("null");
}

Result<std::string> wait_for_browser_link(const core::cloud::BrowserLink& link,
                                          const LinkWaitTexts& texts, const LinkClock& clock) {
  // Fixed once before the loop, so time spent in requests counts as well as the pauses. A request
  // begun just before the deadline may end after it, and a "ready" it brings is still accepted.
  const auto deadline = clock.now() + kLinkDeadline;
  for (;;) {
    // Tested before each request, never during one.
    if (clock.now() > deadline) return fail(texts.too_long);
    auto status = core::cloud::browser_link_status(link.code);
    // A failed status request ends the wait at once; it is not retried.
    if (!status) return std::unexpected(std::move(status.error()));
    if (status->status == "ready") return link.url;
    if (status->status == "error") return fail(texts.error);
    // An empty expired text means "expired" is not final for that caller: it is then treated like
    // any other unfinished status, and polling goes on until the deadline.
    if (!texts.expired.empty() && status->status == "expired") return fail(texts.expired);
    clock.pause(kLinkPollInterval);
  }
}

BodyResult web_link_with(const Args& args, const LinkClock& clock) {
  // The page sends the size third and the days fourth, while create_browser_link takes days before
  // size, hence index 3 ahead of 2.
  auto link =
      core::cloud::create_browser_link(args.text(0), args.text(1), args.u32(3), args.u64(2));
  if (!link) return failed(link);
  auto url = wait_for_browser_link(*link, kWebLinkTexts, clock);
  if (!url) return failed(url);
  return dump(Ordered(*url));
}

BodyResult web_link_for_path_with(const Args& args, const LinkClock& clock) {
  const std::string& path = args.text(0);
  const std::string name = share_display_name(path);
  auto started = core::engine::block_on(core::transfer::share_path(fs::path(path)));
  if (!started) return std::unexpected(BodyError(started.error().short_text()));
  // The share lives only inside this command: released on every way out below.
  core::transfer::OutgoingTransfer send = std::move(*started);
  // Whether the path is a folder is read from the finished share, so this test can only follow
  // share_path.
  if (send.is_folder) {
    return std::unexpected(
        BodyError(std::string("links are for single files — zip the folder first")));
  }
  auto link = core::cloud::create_browser_link(send.ticket, name, kPathLinkDays, send.size);
  if (!link) return failed(link);
  auto url = wait_for_browser_link(*link, kPathLinkTexts, clock);
  if (!url) {
    // The wait's own texts are plain messages; a status request's failure is shown in full.
    return failed(url);
  }
  return dump(Ordered(*url));
}

BodyResult web_link(Context&, const Args& args) { return web_link_with(args, LinkClock{}); }

BodyResult web_link_for_path(Context&, const Args& args) {
  return web_link_for_path_with(args, LinkClock{});
}

}  // namespace bc::desktop::commands
