// The fetching side of the transfer protocol: one request per fetch, verified while streaming.
//
// Every parent node is checked from the root hash down and every 16 KiB group against its parent
// before a byte of it is written to the store, so a wrong byte fails the fetch at the group that
// carried it. Only verified bytes are counted in progress or kept. What the store already holds is
// not asked for again: complete blobs are skipped and a partial blob continues after its verified
// prefix. For a collection the request can say so only when the hash sequence itself is complete
// in the store; a collection new to the store (the same files offered again in a new package) is
// asked for whole, and once its sequence has arrived, a store that holds enough of what it names
// lets that request go and the fetch ends with Errc::busy, so that the next request skips and
// resumes. A partial blob left by a process that was killed while fetching continues too: its
// prefix is verified again from the store's files first (Store::recover_partial).
//
// Two fetches of one blob at once (the same content received twice, into two places) never write
// it both: a fetch asks for nothing another fetch of this process is writing until that one ends,
// and one that meets such a blob in its response holds its stream until the writer is gone, then
// verifies the blob without writing it (it is complete) or writes it itself (the other ended
// unfinished).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <asio/awaitable.hpp>

#include "blobs/hash.hpp"
#include "blobs/store.hpp"
#include "blobs/stream.hpp"

namespace bc::blobs {

struct FetchStats {
  uint64_t payload_bytes_read = 0;  // verified blob data received
  uint64_t blobs_received = 0;
  uint64_t blobs_skipped = 0;  // already complete in the store
  // Entries the fetch looked at to learn what its request still wants (indices of the response,
  // blobs it finished): its own work, which grows with the response, not with its square.
  uint64_t entries_examined = 0;
};

// Called with the verified payload bytes received so far.
using FetchProgress = std::function<void(uint64_t)>;
// Called with each verified blob of at most one group as it arrives (already handed to the
// store), with its index in the response (0 the root; for a hash sequence, i + 1 its entry i).
// It runs on the fetch's own thread: it must be quick.
using SmallBlobSink = std::function<void(uint64_t index, std::span<const uint8_t> bytes)>;

// Called as each blob's frame begins, before any of its bytes, with its index in the response, the
// size the provider announced and the offset it is sent from. The size is trusted only as far as
// the tree is verified: a wrong one fails the fetch, so it is fit for showing, not for deciding.
using BlobStarted = std::function<void(uint64_t index, uint64_t size, uint64_t from)>;

// What a fetch is busy with while no bytes move and none are expected: another fetch of this
// process writing a blob it needs, or checking the partial blobs the store kept. Called with
// each change, `none` when bytes are expected again.
enum class FetchWait { none, other_fetch, checking_partials };
using FetchWaiting = std::function<void(FetchWait)>;

// Fetches over one stream: writes the request, finishes the sending side, reads the response.
// A fetch that ends before the response did resets the stream, so that the provider stops
// sending it and serves the connection's next request.
// Errors: Errc::verification (wrong data), Errc::protocol, Errc::not_found / Errc::refused (the
// peer's answer, its text included), Errc::peer_changed (the peer's file behind a blob changed
// since it was shared: no request of this root can complete any more), Errc::busy (a new request
// does better: the store now holds the collection's sequence and enough of what it names, or
// another fetch of this process completed or restarted a blob this one needs; ask again),
// Errc::closed, and store errors.
asio::awaitable<Result<FetchStats>> fetch(Store& store, Stream& stream, BlobHash root,
                                          BlobFormat format, FetchProgress on_progress = {},
                                          SmallBlobSink on_small_blob = {},
                                          BlobStarted on_blob_started = {},
                                          FetchWaiting on_waiting = {});
// Fetches over streams of `connection`: one, and another for each Errc::busy (bounded). The
// stats are the last request's, with the payload bytes of all of them.
asio::awaitable<Result<FetchStats>> fetch(Store& store, Connection& connection, BlobHash root,
                                          BlobFormat format, FetchProgress on_progress = {});

}  // namespace bc::blobs
