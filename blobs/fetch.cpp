#include "blobs/fetch.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "blobs/collection.hpp"
#include "blobs/protocol.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {
namespace {

std::string offset_text(uint64_t v) { return std::to_string(v); }

// The request: what to skip or resume, from what the store holds now.
Request plan_request(Store& store, const BlobHash& root, BlobFormat format,
                     std::optional<std::vector<BlobHash>>& known, uint64_t& skipped) {
  Request req;
  req.kind = RequestKind::get;
  req.format = format;
  req.root = root;
  auto resume_of = [&](uint64_t index, const BlobHash& h) {
    BlobStatus st = store.status(h);
    if (st.state == BlobState::complete) {
      req.resume[index] = kSkipBlob;
      ++skipped;
    } else if (st.state == BlobState::partial && st.verified > 0 && st.verified < st.size) {
      req.resume[index] = st.verified;
    }
  };
  resume_of(0, root);
  if (format == BlobFormat::hash_seq && req.resume.contains(0) && req.resume[0] == kSkipBlob) {
    auto bytes = store.read_blob(root);
    if (bytes) {
      auto seq = decode_hash_seq(*bytes);
      if (seq) {
        known = *seq;
        for (size_t i = 0; i < seq->size(); ++i) resume_of(i + 1, (*seq)[i]);
      }
    }
    if (!known) {
      req.resume.erase(0);  // unreadable locally: fetch it again
      --skipped;
    }
  }
  return req;
}

constexpr size_t kFillAtLeast = 256 * 1024;

// A request planned without the hash sequence asks for every blob whole. Once the sequence has
// arrived, a store that holds at least this much of what it names (complete blobs, verified
// prefixes) lets the request go and asks again with resume entries. Asking again costs a round
// trip and what the provider sent of the abandoned request until it heard so (at most a stream's
// receive window); what is held would otherwise come again whole. Below this, a few small blobs
// named again (a collection's names, say) are not worth the round trip.
constexpr uint64_t kWorthAskingAgain = 1 << 20;

// How much of what `seq` names the store holds already, counted until `enough`: complete blobs,
// and of a partial one what a resume would likely find (Store::likely_held), also when a fetch
// of this process left it with nothing recorded yet, its writer idle. One another fetch is
// writing now counts nothing: a new request would wait for that writer before it is even sent
// (see fetch), with no request at the sender meanwhile, which takes a fetch that ended
// unfinished and no other begun as its receiver gone. The request under way waits on its own
// stream instead, and asks again once the writer completed the blob. Nothing is read here: the
// response this weighs waits unread meanwhile, and a sender closes a stream left unread as
// stalled. The next request's own check (recover_partials) finds the true prefixes before it is
// sent. Each blob counts once.
uint64_t held_of(Store& store, const std::vector<BlobHash>& seq, uint64_t enough) {
  uint64_t held = 0;
  std::unordered_set<BlobHash> seen;
  for (const auto& h : seq) {
    if (held >= enough) break;
    if (!seen.insert(h).second) continue;
    BlobStatus st = store.status(h);
    if (st.state == BlobState::complete) {
      held += st.size;
    } else if (st.state == BlobState::partial && !store.being_written(h)) {
      held += store.likely_held(h);
    }
  }
  return held;
}

// Waits while another fetch of this process writes `hash` (see Store::begin_blob): that one
// fetches it, and this one then finds it complete, or resumes what the other one verified; or
// the writer goes idle (Store::being_written), and this one's begin_blob sets it aside.
// Cancelled, it gives up.
asio::awaitable<Result<void>> wait_for_writer(Store& store, const BlobHash& hash,
                                              const FetchWaiting& on_waiting) {
  if (!store.being_written(hash)) co_return Result<void>{};
  if (on_waiting) on_waiting(FetchWait::other_fetch);
  struct WaitEnds {
    const FetchWaiting& f;
    ~WaitEnds() {
      if (f) f(FetchWait::none);
    }
  } wait_ends{on_waiting};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (store.being_written(hash)) {
    timer.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(Errc::abandoned, "the fetch was abandoned");
  }
  co_return Result<void>{};
}

// How a blob of the response ended when it did not fail.
enum class BlobEnd {
  received,
  // Another fetch completed it while this one waited: the rest of its bytes need not be read.
  completed_meanwhile,
};

struct Receiver {
  Store& store;
  BufferedReader& in;
  FetchStats& stats;
  const FetchProgress& on_progress;
  const SmallBlobSink& on_small_blob;
  const FetchWaiting& on_waiting;

  // Small verified blobs go to the store through one writer; they count as received (verified)
  // but are present only once flushed.
  std::unique_ptr<SmallBlobWriter> small;
  // Verified groups of a large blob on their way to its writer, aligned for the store's direct
  // writes.
  static constexpr size_t kWindowLen = 1 << 20;
  static constexpr size_t kWindowAlign = 4096;
  struct AlignedDelete {
    void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(kWindowAlign)); }
  };
  std::unique_ptr<uint8_t[], AlignedDelete> window;
  // The large blobs this fetch completed.
  std::unordered_set<BlobHash> finished;

  Result<void> flush() { return small ? small->commit() : Result<void>{}; }

  void progressed() {
    if (on_progress) on_progress(stats.payload_bytes_read);
  }

  static std::unexpected<Error> mismatch(const BlobHash& h, const char* what, uint64_t at) {
    return fail(Errc::verification, "blob " + h.to_hex() + ": " + what + " at offset " +
                                        offset_text(at) + " does not match its hash");
  }

  // `last_wanted`: the response holds nothing this fetch wants after this blob.
  asio::awaitable<Result<BlobEnd>> blob(uint64_t index, const BlobHash& hash, uint64_t size,
                                        uint64_t from, bool last_wanted) {
    if (size <= kGroupLen) {
      std::vector<uint8_t> group(size);
      if (from != 0) co_return fail(Errc::protocol, "resume offset in a blob of one group");
      auto r = co_await in.read_exact(group);
      if (!r) co_return std::unexpected(r.error());
      if (hash_bytes(group) != hash) co_return mismatch(hash, "chunk group", 0);
      if (!small) {
        auto w = store.begin_small_blobs();
        if (!w) co_return std::unexpected(w.error());
        small = std::move(*w);
      }
      auto a = small->add(hash, group);
      if (!a) co_return std::unexpected(a.error());
      if (on_small_blob) on_small_blob(index, group);
      stats.payload_bytes_read += size;
      progressed();
      co_return BlobEnd::received;
    }
    // A blob completed before (it occurs twice in a collection) is verified, not rewritten.
    // While another fetch is writing it, this one holds its stream until that one ends, then
    // looks again; or sets it aside once it went idle (see Store::being_written).
    std::unique_ptr<BlobWriter> writer;
    bool waited = false;
    while (store.status(hash).state != BlobState::complete) {
      auto w = store.begin_blob(hash, size, from);
      if (w) {
        writer = std::move(*w);
        break;
      }
      // The prefix this request resumes from went while it was planned or waited (the other
      // writer started afresh, or dropped its partial): asked again, the request starts from
      // what is verified now.
      if (w.error().code() == Errc::invalid_argument && from > 0)
        co_return fail(Errc::busy, "blob " + hash.to_hex() +
                                       ": the verified prefix this request resumes from went "
                                       "meanwhile; ask again");
      if (w.error().code() != Errc::busy) co_return std::unexpected(w.error());
      auto end = co_await wait_for_writer(store, hash, on_waiting);
      if (!end) co_return std::unexpected(end.error());
      waited = true;
    }
    // Complete already (another fetch finished it before this frame came), it need not be read
    // when nothing else is wanted: so it is for a file received twice at once.
    // One this fetch wrote itself earlier in the response (named twice) is verified again.
    ++stats.entries_examined;
    const bool ours = finished.contains(hash);
    if (!writer && (waited || (last_wanted && !ours))) co_return BlobEnd::completed_meanwhile;
    // Verified groups gather (they arrive in order, so they are contiguous in the blob) and go to
    // the writer together; whatever ends the blob, the verified ones still go, so that a later
    // fetch resumes after them. A writer that takes slices where they lie gets views of the
    // reader's buffer, and `window` holds only a group that was split by a refill of it; any
    // other gets every group copied into `window`, one aligned slice.
    if (!window) window.reset(new (std::align_val_t(kWindowAlign)) uint8_t[kWindowLen]);
    const bool views = writer && writer->takes_slices();
    std::vector<std::span<const uint8_t>> slices;
    uint64_t window_start = from;
    size_t window_len = 0;  // bytes of `window` in use
    size_t gathered = 0;    // verified bytes waiting for the writer, from window_start
    auto hand_over = [&]() -> Result<void> {
      if (gathered == 0) return {};
      uint64_t start = std::exchange(window_start, window_start + gathered);
      size_t len = std::exchange(gathered, 0);
      window_len = 0;
      if (!writer) return {};  // verified only
      auto w = views ? writer->write_slices(start, slices)
                     : writer->write_group(start, {window.get(), len});
      slices.clear();
      if (!w) return w;
      writer->keep_prefix(start + len);
      return {};
    };
    struct HandOverAtExit {
      decltype(hand_over)& f;
      bool armed = true;
      ~HandOverAtExit() {
        if (armed) (void)f();
      }
    } hand_over_at_exit{hand_over};
    // A read of more than the reader holds refills its buffer, where the views point: what they
    // show goes to the writer first.
    auto before_read = [&](size_t len) -> Result<void> {
      if (views && in.buffered() < len) return hand_over();
      return {};
    };

    std::array<uint8_t, 64> block;
    TreeWalk walk(size, from, hash);
    uint64_t since_report = 0;
    while (auto node = walk.next()) {
      if (node->is_group()) {
        if (gathered + node->len > kWindowLen) {
          auto h = hand_over();
          if (!h) co_return std::unexpected(h.error());
        }
        if (auto h = before_read(node->len); !h) co_return std::unexpected(h.error());
        if (gathered == 0) window_start = node->start;
        std::span<const uint8_t> data;
        if (views && in.buffered() >= node->len) {
          data = in.take_buffered(node->len);
        } else {
          std::span<uint8_t> room(window.get() + window_len, node->len);
          auto r = co_await in.read_exact(room);
          if (!r) co_return std::unexpected(r.error());
          window_len += node->len;
          data = room;
        }
        if (!group_matches(*node, data)) co_return mismatch(hash, "chunk group", node->start);
        if (views) slices.push_back(data);
        gathered += node->len;
        stats.payload_bytes_read += node->len;
        since_report += node->len;
        if (since_report >= 256 * 1024) {
          since_report = 0;
          progressed();
        }
      } else {
        if (auto h = before_read(block.size()); !h) co_return std::unexpected(h.error());
        auto r = co_await in.read_exact(block);
        if (!r) co_return std::unexpected(r.error());
        if (parent_cv(block, node->root) != node->expected)
          co_return mismatch(hash, "tree node", node->start);
        if (writer) {
          auto w = writer->write_parent(node->index, block);
          if (!w) co_return std::unexpected(w.error());
        }
        ChainingValue l, rr;
        std::copy_n(block.begin(), 32, l.begin());
        std::copy_n(block.begin() + 32, 32, rr.begin());
        walk.descend(*node, l, rr);
      }
    }
    hand_over_at_exit.armed = false;
    auto h = hand_over();
    if (!h) co_return std::unexpected(h.error());
    if (writer) {
      auto f = writer->finish();
      if (!f) co_return std::unexpected(f.error());
      finished.insert(hash);
    }
    progressed();
    co_return BlobEnd::received;
  }
};

// The root and, for a hash sequence the store holds, every hash it names.
std::vector<BlobHash> known_hashes(Store& store, const BlobHash& root, BlobFormat format) {
  std::vector<BlobHash> hashes{root};
  if (format == BlobFormat::hash_seq && store.status(root).state == BlobState::complete) {
    if (auto bytes = store.read_blob(root)) {
      if (auto seq = decode_hash_seq(*bytes)) hashes.insert(hashes.end(), seq->begin(), seq->end());
    }
  }
  return hashes;
}

// A receiver killed mid-fetch never recorded how much of a partial blob it had verified: that
// prefix is found again from the partial files before the request says where to resume.
asio::awaitable<void> recover_partials(Store& store, const BlobHash& root, BlobFormat format) {
  for (const auto& h : known_hashes(store, root, format)) {
    if (store.status(h).state == BlobState::partial) (void)co_await store.recover_partial_async(h);
  }
}

asio::awaitable<Result<std::string>> read_text(BufferedReader& in) {
  auto len = co_await in.read_varint();
  if (!len) co_return std::unexpected(len.error());
  if (*len > 4096) co_return fail(Errc::protocol, "error text too long");
  std::string text(*len, '\0');
  auto r = co_await in.read_exact({reinterpret_cast<uint8_t*>(text.data()), text.size()});
  if (!r) co_return std::unexpected(r.error());
  co_return text;
}

}  // namespace

asio::awaitable<Result<FetchStats>> fetch(Store& store, Stream& stream, BlobHash root,
                                          BlobFormat format, FetchProgress on_progress,
                                          SmallBlobSink on_small_blob,
                                          BlobStarted on_blob_started,
                                          FetchWaiting on_waiting) {
  FetchStats stats;
  std::optional<std::vector<BlobHash>> seq;
  // What another fetch is writing now is not asked for until it ends: then it is complete (and
  // skipped) or partial (and resumed), rather than sent twice.
  // A writer that went idle is not waited for: the response's blob sets it aside.
  for (const auto& h : known_hashes(store, root, format)) {
    auto waited = co_await wait_for_writer(store, h, on_waiting);
    if (!waited) co_return std::unexpected(waited.error());
  }
  if (on_waiting) on_waiting(FetchWait::checking_partials);
  co_await recover_partials(store, root, format);
  if (on_waiting) on_waiting(FetchWait::none);
  Request req = plan_request(store, root, format, seq, stats.blobs_skipped);
  const bool planned_with_seq = seq.has_value();
  auto request_bytes = encode_request(req);
  // Left unread, the response would hold the provider on this stream (it serves a connection's
  // requests one after the other) and fill the connection's flow-control window.
  struct ResetUnlessEnded {
    Stream& stream;
    bool ended = false;
    ~ResetUnlessEnded() {
      if (!ended) stream.reset();
    }
  } reset_unless_ended{stream};
  auto w = co_await stream.write_all(request_bytes);
  if (!w) co_return std::unexpected(w.error());
  auto f = co_await stream.finish();
  if (!f) co_return std::unexpected(f.error());

  // A large buffer, and refills that wait for a good part of it: every read is a hop to the
  // transport and back, and a read that took only what had arrived made one per few packets.
  // The provider sends the whole response without waiting for us, so waiting cannot stall it.
  BufferedReader in(stream, 1 << 20, kFillAtLeast);
  Receiver rx{store, in, stats, on_progress, on_small_blob, on_waiting, {}, {}};
  // Whatever ends the fetch, verified small blobs are kept for a later fetch.
  struct FlushAtExit {
    Receiver& rx;
    ~FlushAtExit() { (void)rx.flush(); }
  } flush_at_exit{rx};
  auto wanted = [&](uint64_t index) {
    auto it = req.resume.find(index);
    return it == req.resume.end() ? uint64_t{0} : it->second;
  };
  // Every blob not skipped must arrive, in increasing index order, before the end frame.
  auto count = [&]() -> uint64_t { return seq ? seq->size() + 1 : 1; };
  // The last index the request wants a blob at (0 when it wants none): learned once per request
  // (again once the hash sequence is in), so that each blob knows in one step whether more follow.
  // Looked for from the end, it costs the entries skipped at the end of the response.
  auto find_last_wanted = [&]() -> uint64_t {
    for (uint64_t i = count(); i-- > 0;) {
      ++stats.entries_examined;
      if (wanted(i) != kSkipBlob) return i;
    }
    return 0;
  };
  uint64_t last_wanted = find_last_wanted();
  uint64_t next_index = 0;
  for (;;) {
    auto type = co_await in.read_u8();
    if (!type) co_return std::unexpected(type.error());
    if (*type == static_cast<uint8_t>(FrameType::error)) {
      auto code = co_await in.read_varint();
      if (!code) co_return std::unexpected(code.error());
      auto text = co_await read_text(in);
      if (!text) co_return std::unexpected(text.error());
      reset_unless_ended.ended = true;  // the provider ends its side after an error frame
      if (*code == static_cast<uint64_t>(WireError::changed))
        co_return fail(Errc::peer_changed, "the peer's file changed since it was shared: " + *text);
      Errc errc = *code == static_cast<uint64_t>(WireError::not_found) ? Errc::not_found
                  : *code == static_cast<uint64_t>(WireError::refused) ? Errc::refused
                                                                       : Errc::protocol;
      co_return fail(errc, "the peer refused the request: " + *text);
    }
    if (*type == static_cast<uint8_t>(FrameType::end)) {
      for (uint64_t i = next_index; i < count(); ++i)
        if (++stats.entries_examined, wanted(i) != kSkipBlob)
          co_return fail(Errc::protocol, "the response ended before blob " + std::to_string(i));
      auto end = co_await in.at_end();
      if (!end) co_return std::unexpected(end.error());
      if (!*end) co_return fail(Errc::protocol, "bytes after the end of the response");
      reset_unless_ended.ended = true;
      auto flushed = rx.flush();
      if (!flushed) co_return std::unexpected(flushed.error());
      co_return stats;
    }
    if (*type != static_cast<uint8_t>(FrameType::blob))
      co_return fail(Errc::protocol, "unknown frame type");
    auto index = co_await in.read_varint();
    if (!index) co_return std::unexpected(index.error());
    auto size = co_await in.read_u64();
    if (!size) co_return std::unexpected(size.error());
    auto from = co_await in.read_varint();
    if (!from) co_return std::unexpected(from.error());
    if (*index < next_index || *index >= count())
      co_return fail(Errc::protocol, "unexpected blob index " + std::to_string(*index));
    for (uint64_t i = next_index; i < *index; ++i)
      if (++stats.entries_examined, wanted(i) != kSkipBlob)
        co_return fail(Errc::protocol,
                       "blob " + std::to_string(i) + " is missing from the response");
    if (wanted(*index) == kSkipBlob || *from != wanted(*index))
      co_return fail(Errc::protocol,
                     "blob " + std::to_string(*index) + " sent from the wrong offset");
    BlobHash hash = *index == 0 ? root : (*seq)[*index - 1];
    if (on_blob_started) on_blob_started(*index, *size, *from);
    const bool more = format == BlobFormat::hash_seq && !seq ? true : *index < last_wanted;
    auto r = co_await rx.blob(*index, hash, *size, *from, !more);
    if (!r) co_return std::unexpected(r.error());
    if (*r == BlobEnd::completed_meanwhile) {
      // Nothing after it is wanted: the fetch is done without reading the bytes another fetch
      // already wrote (the stream is reset). Else a new request skips it.
      ++stats.blobs_skipped;
      if (more)
        co_return fail(Errc::busy, "blob " + hash.to_hex() +
                                       " was completed by another fetch meanwhile; ask again");
      auto flushed = rx.flush();
      if (!flushed) co_return std::unexpected(flushed.error());
      co_return stats;
    }
    ++stats.blobs_received;
    next_index = *index + 1;
    if (*index == 0 && format == BlobFormat::hash_seq) {
      auto flushed = rx.flush();
      if (!flushed) co_return std::unexpected(flushed.error());
      auto bytes = store.read_blob(root);
      if (!bytes) co_return std::unexpected(bytes.error());
      auto decoded = decode_hash_seq(*bytes);
      if (!decoded) co_return std::unexpected(decoded.error());
      seq = std::move(*decoded);
      last_wanted = find_last_wanted();
      // A new collection of content this store already holds part of (the same files offered
      // again in a package of their own): a request that knows the sequence skips and resumes.
      if (!planned_with_seq &&
          held_of(store, *seq, kWorthAskingAgain) >= kWorthAskingAgain) {
        co_return fail(Errc::busy, "the collection names content this store already holds; "
                                   "ask again");
      }
    }
  }
}

asio::awaitable<Result<FetchStats>> fetch(Store& store, Connection& connection, BlobHash root,
                                          BlobFormat format, FetchProgress on_progress) {
  // Each Errc::busy follows a blob another fetch completed or restarted, or the hash sequence
  // arriving (once): bounded by the content; the cap is a backstop.
  constexpr int kMostRequests = 256;
  uint64_t earlier = 0;
  Result<FetchStats> r = fail(Errc::busy, "no request made");
  for (int requests = 0; requests < kMostRequests; ++requests) {
    auto stream = co_await connection.open_bi();
    if (!stream) co_return std::unexpected(stream.error());
    uint64_t this_request = 0;
    FetchProgress progress = [&on_progress, &earlier, &this_request](uint64_t bytes) {
      this_request = bytes;
      if (on_progress) on_progress(earlier + bytes);
    };
    r = co_await fetch(store, **stream, root, format, std::move(progress));
    if (r) r->payload_bytes_read += earlier;
    if (r || r.error().code() != Errc::busy) break;
    earlier += this_request;
  }
  co_return r;
}

}  // namespace bc::blobs
