/*
 * Turns a recipient and local paths into an offer and hands it to send_offer. Both coroutines
 * resolve the recipient first, so a failure there leaves nothing started. They then start the
 * send, label its row with the peer, make a request id, and fill the Offer from the send. The
 * OutgoingTransfer is owned here until it is moved into send_offer, so a return before that point
 * destroys it.
 */
#include "core/signal/offer_package.hpp"

#include "core/engine/unicode.hpp"
#include "core/fm/fm_ops.hpp"
#include "core/packages/package_names.hpp"
#include "core/packages/package_titles.hpp"
#include "core/signal/peer_resolution.hpp"
#include "core/transfer/outgoing_package.hpp"
#include "core/transfer/package_building.hpp"
#include "core/transfer/share_path.hpp"

namespace bc::core::signal {

using addressing::clean_note;
using engine::fail;
using engine::Result;
using offers::Offer;
using transfer::share_path;

namespace fs = std::filesystem;

asio::awaitable<Result<SentOffer>> offer_package(std::string to, std::vector<fs::path> paths,
                                                 std::optional<std::string> voice_path,
                                                 std::optional<std::string> note) {
  auto target = resolve_peer(to);
  if (!target) co_return fail(std::move(target.error()));

  std::optional<fs::path> voice;
  if (voice_path) voice = fs::path(*voice_path);
  auto build = transfer::build_package(paths, voice, note);
  auto built = co_await std::move(build);
  if (!built) co_return fail(std::move(built.error()));

  packages::PackageSummary summary = packages::package_title(built->manifest);
  // Taken as text now because the address itself is moved into send_offer at the end.
  const std::string peer_id = target->addr.id.to_hex();
  transfer::set_transfer_peer_by_id(built->transfer, peer_id, target->name);

  const fs::path local_path = !paths.empty() ? paths.front() : (voice ? *voice : fs::path());
  transfer::record_outgoing_package(built->transfer, built->manifest, peer_id, target->name,
                                    local_path, built->item_paths);

  // Clears only this copy: the manifest, already recorded above, keeps the note for the recipient
  // of the package.
  summary.note.reset();
  auto request_id = packages::new_package_id();
  if (!request_id) co_return fail(std::move(request_id.error()));  // releases the send

  Offer offer;
  offer.request_id = std::move(*request_id);
  offer.name = summary.title;
  offer.size = built->transfer.size;
  offer.file_count = summary.item_count;
  offer.is_folder = true;
  offer.ticket = built->transfer.ticket;
  // Moved last, since the title and item count above are read from the same summary.
  offer.package = std::move(summary);

  auto send = send_offer(std::move(built->transfer), target->name, std::move(offer),
                         target->account_id, std::move(target->addr));
  co_return co_await std::move(send);
}

asio::awaitable<Result<SentOffer>> offer_path(std::string to, std::string path,
                                              std::optional<std::string> note) {
  auto target = resolve_peer(to);
  if (!target) co_return fail(std::move(target.error()));

  auto share = share_path(fs::path(path));
  auto shared = co_await std::move(share);
  if (!shared) co_return fail(std::move(shared.error()));
  // Done before the request id is made, so a row whose send ends there already names its peer.
  transfer::set_transfer_peer_by_id(*shared, target->addr.id.to_hex(), target->name);

  auto request_id = packages::new_package_id();
  if (!request_id) co_return fail(std::move(request_id.error()));  // releases the send

  // The path as given, not as resolved: a link is offered under its own name. Trailing
  // separators and "." do not hide the name; a path ending in ".." has none.
  const auto name = fm::final_name(fs::path(path));
  Offer offer;
  offer.request_id = std::move(*request_id);
  offer.name = name ? engine::path_to_text(*name) : "file";
  offer.size = shared->size;
  offer.file_count = shared->file_count;
  offer.is_folder = shared->is_folder;
  offer.ticket = shared->ticket;
  // A single path has no manifest to hold the note, so here it travels in the offer itself.
  if (note) offer.note = clean_note(*note);

  auto send = send_offer(std::move(*shared), target->name, std::move(offer), target->account_id,
                         std::move(target->addr));
  co_return co_await std::move(send);
}

}  // namespace bc::core::signal
