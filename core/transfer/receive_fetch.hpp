// Fetching a receive's content into the store (receive_transfer.hpp, step 10): the stall watch,
// the byte limit, the requests made again after a reset, wrong bytes or another receive's
// writing, and the words for each end. Only the receive's own files include this.
//
// Thread: the receive's task; store checks run on the blocking pool.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "blobs/fetch.hpp"
#include "blobs/store.hpp"
#include "core/addressing/blob_ticket.hpp"
#include "core/engine/error.hpp"
#include "core/transfer/receive_state.hpp"
#include "p2p/endpoint.hpp"

namespace bc::core::transfer::detail {

// Fetches the ticket's content on `connection` into `store`, reporting through `state`.
asio::awaitable<engine::Result<void>> fetch_content(ReceiveState& state, blobs::Store& store,
                                                    p2p::Connection connection,
                                                    blobs::SmallBlobSink on_small_blob);

// Whether the ticket's whole content is in the store: the root and, for a hash sequence, every
// blob it names (the export needs nothing else).
bool content_complete(blobs::Store& store, const addressing::BlobTicket& ticket);

// kStalledMessage for `limit`.
engine::EngineError stalled_error(std::chrono::milliseconds limit);

}  // namespace bc::core::transfer::detail
