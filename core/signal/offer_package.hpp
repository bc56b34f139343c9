// Offering a transfer package to a recipient, and offering one shared path.
//
// offer_package(to, paths, voice_path, note), in order:
//   1. resolve_peer(to) (its failure; no row yet);
//   2. build_package(paths, voice_path, note): the package, its items in the store and the started
//      send (its failure);
//   3. package_title of the manifest;
//   4. the send's row names the peer (the recipient's device id as hex, its display name);
//   5. record_outgoing_package with the local path: the first path, else the voice path, else "";
//   6. the summary copy for the offer loses its note (a push's note travels only inside the
//      package);
//   7. new_package_id for the offer's request id (its failure; the send is released: "stopped");
//   8. the Offer: title, the send's size, the summary's item count, folder flag set, ticket, no
//      note, the summary;
//   9. send_offer (its failure has released the send).
// offer_path(to, path, note): resolve_peer, share_path, the row's peer, new_package_id, then
//   send_offer with the path's last component as the name (fm::final_name: trailing separators
//   and "." ignored; "file" when it has none, as for a root or a path ending in ".."), the send's
//   size, file count and folder flag, the cleaned note (left out when nothing remains), no
//   package.
// Both answer the running send, the answer text and the recipient's display name.
//
// Thread: a coroutine on the engine's runtime.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/engine/error.hpp"
#include "core/signal/offer_protocol.hpp"

namespace bc::core::signal {

using engine::Result;

asio::awaitable<Result<SentOffer>> offer_package(std::string to,
                                                 std::vector<std::filesystem::path> paths,
                                                 std::optional<std::string> voice_path,
                                                 std::optional<std::string> note);

asio::awaitable<Result<SentOffer>> offer_path(std::string to, std::string path,
                                              std::optional<std::string> note);

}  // namespace bc::core::signal
