// The connection's streams: opening and accepting them, their send and receive buffers, and
// their ends.
#include <algorithm>
#include <iterator>
#include <utility>

#include "p2p/detail/state.hpp"

namespace bc::p2p::detail {

namespace {

// Bytes a stream keeps queued but unacknowledged before write_all waits: twice the congestion
// window (what is in flight, and as much again ready to go as acknowledgements open it), within
// these bounds. The upper one is enough for a gigabyte-per-second path with a few milliseconds
// of round trip; below it, a stream holds no more than its connection can use, which keeps
// many concurrent streams' memory small and the queued bytes warm in the cache.
constexpr std::uint64_t kSendBuffer = 4 << 20;
constexpr std::uint64_t kMinSendBuffer = 512 << 10;
// Nor does it queue more than this beyond what the peer's flow control lets it send: a reader
// that stops reading (or never starts: a stranger holding a connection open) holds the writer
// there, and the bytes wait in the writer's memory, not ours. A reader that reads gives credit
// back long before it runs out, so this only keeps a packet or two ready when it does.
constexpr std::uint64_t kAheadOfCredit = 2 * kChunkSize;

}  // namespace

// --- streams ----------------------------------------------------------------------------

std::shared_ptr<StreamState> ConnState::new_stream(std::int64_t id) {
  auto s = std::make_shared<StreamState>(shared_from_this(), id);
  streams_[id] = s;
  stream_activity = true;
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  return s;
}

void ConnState::start_open_bi(OpPtr<std::shared_ptr<StreamState>> op) {
  if (ended()) return op->complete(std::unexpected(closed_error()));
  std::int64_t id;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return open_ops_.push_back(op);
  if (rv != 0) return op->complete(fail(ErrorCode::connection_closed, ngtcp2_strerror(rv)));
  op->complete(new_stream(id));
}

void ConnState::handle_extend_streams() {
  if (open_ops_.empty()) return;
  asio::post(ep_->strand, [self = shared_from_this()] { self->open_waiting_streams(); });
}

void ConnState::open_waiting_streams() {
  while (!open_ops_.empty() && !ended()) {
    auto op = open_ops_.front();
    if (op->done()) {
      open_ops_.pop_front();
      continue;
    }
    std::int64_t id;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return;
    open_ops_.pop_front();
    op->complete(new_stream(id));
  }
}

void ConnState::hand_over(std::shared_ptr<StreamState> s, OpPtr<std::shared_ptr<StreamState>> op,
                          std::uint64_t window) {
  // Given as credit, so that flush() extends it outside any ngtcp2 callback.
  if (!s->closed && window > kOpeningWindow) {
    credit_.emplace_back(s, window - kOpeningWindow);
    schedule_flush();
  }
  op->complete(std::move(s));
}

void ConnState::start_accept_bi(OpPtr<std::shared_ptr<StreamState>> op, std::uint64_t window) {
  if (!incoming_streams_.empty()) {
    auto s = std::move(incoming_streams_.front());
    incoming_streams_.pop_front();
    return hand_over(std::move(s), std::move(op), window);
  }
  if (ended()) return op->complete(std::unexpected(closed_error()));
  accept_ops_.emplace_back(std::move(op), window);
}

int ConnState::handle_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  if (accept_ops_.empty() && incoming_streams_.size() >= kUnacceptedStreams) {
    // Not buffered: its data is dropped as it comes (no StreamState), and the stream is reset
    // outside this callback.
    asio::post(ep_->strand, [self = shared_from_this(), id] {
      if (self->ended()) return;
      ngtcp2_conn_shutdown_stream(self->conn_, id, kStreamRefusedCode);
      self->schedule_flush();
    });
    return 0;
  }
  auto s = new_stream(id);
  while (!accept_ops_.empty()) {
    auto [op, window] = std::move(accept_ops_.front());
    accept_ops_.pop_front();
    if (op->done()) continue;
    hand_over(std::move(s), std::move(op), window);
    return 0;
  }
  incoming_streams_.push_back(std::move(s));
  return 0;
}

void ConnState::enqueue_send(const std::shared_ptr<StreamState>& s) {
  if (!s->in_send_queue) {
    s->in_send_queue = true;
    send_queue_.push_back(s);
  }
  schedule_flush();
}

std::uint64_t ConnState::send_buffer_limit() const {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  return std::clamp<std::uint64_t>(2 * st.cwnd + kChunkSize, kMinSendBuffer, kSendBuffer);
}

void ConnState::pump_write(const std::shared_ptr<StreamState>& s) {
  bool added = false;
  const std::uint64_t limit = send_buffer_limit();
  const std::uint64_t credit_end =
      s->sent + (s->closed ? 0 : ngtcp2_conn_get_max_stream_data_left(conn_, s->id)) +
      kAheadOfCredit;
  while (!s->write_rest.empty() && s->written - s->acked < limit && s->written < credit_end) {
    std::size_t used = static_cast<std::size_t>(s->written - s->send_base);
    if (used == s->send_chunks.size() * kChunkSize) {
      // Only strangers' streams wait for the budget, beyond a little room each keeps of its own;
      // those of known peers and of our own dials count, but never wait.
      if (is_server_ && !known_peer && s->send_chunks.size() >= kSendFloorChunks &&
          ep_->send_queued + kChunkSize > kSendBudget) {
        if (!std::exchange(s->awaits_send_room, true)) ep_->send_waiters.push_back(s);
        break;
      }
      s->send_chunks.push_back(ep_->take_chunk());
      ep_->send_queued += kChunkSize;
    }
    std::size_t at = used % kChunkSize;
    std::size_t n = std::min({kChunkSize - at, s->write_rest.size(),
                              static_cast<std::size_t>(limit - (s->written - s->acked)),
                              static_cast<std::size_t>(credit_end - s->written)});
    std::memcpy(s->send_chunks.back().get() + at, s->write_rest.data(), n);
    s->written += n;
    s->write_rest = s->write_rest.subspan(n);
    added = true;
  }
  if (added) enqueue_send(s);
  if (s->write_rest.empty() && s->write_op) {
    auto op = std::move(s->write_op);
    op->complete({});
  }
}

void ConnState::start_write(const std::shared_ptr<StreamState>& s, OpPtr<void> op,
                            std::span<const std::uint8_t> data) {
  if (s->send_error) return op->complete(std::unexpected(*s->send_error));
  if (ended()) return op->complete(std::unexpected(closed_error()));
  if (s->closed || s->fin_requested)
    return op->complete(fail(ErrorCode::invalid_argument, "the stream was already finished"));
  if (s->write_op)
    return op->complete(fail(ErrorCode::invalid_argument, "a write is already in progress"));
  s->write_op = op;
  s->write_rest = data;
  op->on_cancel = [s] {
    s->write_op.reset();
    s->write_rest = {};
  };
  pump_write(s);
}

void ConnState::start_finish(const std::shared_ptr<StreamState>& s, OpPtr<void> op) {
  if (s->send_error) return op->complete(std::unexpected(*s->send_error));
  if (ended()) return op->complete(std::unexpected(closed_error()));
  if (!s->fin_requested) {
    s->fin_requested = true;
    enqueue_send(s);
  }
  op->complete({});
}

int ConnState::handle_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  stream_activity = true;
  if (offset + len > s->acked) bytes_delivered_ += offset + len - s->acked;
  s->acked = std::max(s->acked, offset + len);
  release_send_chunks(*s, s->acked);
  if (s->write_op) pump_write(s);
  return 0;
}

void ConnState::release_send_chunks(StreamState& s, std::uint64_t upto) {
  bool freed = false;
  while (!s.send_chunks.empty() && (upto == UINT64_MAX || upto >= s.send_base + kChunkSize)) {
    ep_->give_chunk(std::move(s.send_chunks.front()));
    s.send_chunks.pop_front();
    s.send_base += kChunkSize;
    ep_->send_queued -= kChunkSize;
    freed = true;
  }
  if (freed) ep_->send_room_freed();
}

int ConnState::handle_extend_max_stream_data(std::int64_t id) {
  // A writer held back for the peer's credit may go on.
  if (auto it = streams_.find(id); it != streams_.end() && it->second->write_op) {
    auto s = it->second;
    pump_write(s);
  }
  if (!send_queue_.empty()) schedule_flush();
  return 0;
}

bool ConnState::answer_stalled(ngtcp2_tstamp now, ngtcp2_duration limit) {
  bool waiting = false;
  std::uint64_t acked = 0;
  for (const auto& [id, s] : streams_) {
    acked += s->acked;
    if (s->closed || s->send_error || (s->written == s->sent && !s->write_op)) continue;
    if (ngtcp2_conn_get_max_stream_data_left(conn_, id) == 0 ||
        ngtcp2_conn_get_max_data_left(conn_) == 0)
      waiting = true;
  }
  if (!waiting) {
    stalled_since_ = 0;
    return false;
  }
  if (stalled_since_ == 0 || acked != acked_seen_) {
    acked_seen_ = acked;
    stalled_since_ = now;
    return false;
  }
  return now - stalled_since_ >= limit;
}

std::size_t ConnState::copy_out(StreamState& s, std::span<std::uint8_t> buf) {
  std::size_t n = 0;
  while (n < buf.size() && s.recv_buffered > 0) {
    std::size_t end = s.recv_chunks.size() == 1 ? s.recv_tail : kChunkSize;
    std::size_t m = std::min(end - s.recv_head, buf.size() - n);
    std::memcpy(buf.data() + n, s.recv_chunks.front().get() + s.recv_head, m);
    s.recv_head += m;
    n += m;
    s.recv_buffered -= m;
    if (s.recv_head == end) {
      ep_->give_chunk(std::move(s.recv_chunks.front()));
      s.recv_chunks.pop_front();
      s.recv_head = 0;
      if (s.recv_chunks.empty()) s.recv_tail = kChunkSize;
    }
  }
  return n;
}

int ConnState::handle_recv_stream_data(std::uint32_t flags, std::int64_t id,
                                       const std::uint8_t* data, std::size_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  stream_activity = true;
  if (s->recv_dropped) {
    // Nobody reads it any more: nothing is kept.
    give_back(len);
    return 0;
  }
  // A waiting reader is served once the whole batch of packets is in (in flush), so that one
  // read returns many packets' worth rather than one.
  if (len > 0 && s->read_op && !s->in_readable) {
    s->in_readable = true;
    readable_.push_back(s);
  }
  std::size_t at = 0;
  if (len > 0 && s->read_op && s->recv_buffered == 0) {
    // In order and nothing buffered before it: straight into the waiting reader's buffer,
    // saving a copy through the chunks.
    at = std::min(len, s->read_buf.size() - s->read_filled);
    std::memcpy(s->read_buf.data() + s->read_filled, data, at);
    s->read_filled += at;
  }
  while (at < len) {
    if (s->recv_chunks.empty() || s->recv_tail == kChunkSize) {
      s->recv_chunks.push_back(ep_->take_chunk());
      s->recv_tail = 0;
    }
    std::size_t m = std::min(kChunkSize - s->recv_tail, len - at);
    std::memcpy(s->recv_chunks.back().get() + s->recv_tail, data + at, m);
    s->recv_tail += m;
    s->recv_buffered += m;
    at += m;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
    s->recv_fin = true;
    if (s->read_op && s->recv_buffered == 0 && s->read_filled == 0) {
      auto op = std::move(s->read_op);
      op->complete(std::size_t{0});
    } else if (s->read_op && !s->in_readable) {
      // A read still short of what it asked for gets what there is: nothing more comes.
      s->in_readable = true;
      readable_.push_back(s);
    }
  }
  return 0;
}

void ConnState::unread_filled(StreamState& s) {
  std::size_t n = std::exchange(s.read_filled, 0);
  if (n == 0) return;
  // In front of what is buffered: whole chunks, but the first holds its bytes at its end, so
  // that every chunk but the first starts at 0 and every one but the last is full.
  const std::uint8_t* src = s.read_buf.data();
  std::size_t first = n % kChunkSize;
  if (first == 0) first = kChunkSize;
  std::deque<Chunk> front;
  front.push_back(ep_->take_chunk());
  std::memcpy(front.back().get() + (kChunkSize - first), src, first);
  for (std::size_t at = first; at < n; at += kChunkSize) {
    front.push_back(ep_->take_chunk());
    std::memcpy(front.back().get(), src + at, kChunkSize);
  }
  if (s.recv_chunks.empty()) s.recv_tail = kChunkSize;
  s.recv_chunks.insert(s.recv_chunks.begin(), std::make_move_iterator(front.begin()),
                       std::make_move_iterator(front.end()));
  s.recv_head = kChunkSize - first;
  s.recv_buffered += n;
}

void ConnState::start_read(const std::shared_ptr<StreamState>& s, OpPtr<std::size_t> op,
                           std::span<std::uint8_t> buf, std::size_t at_least) {
  const std::size_t min = std::max<std::size_t>(1, std::min(at_least, buf.size()));
  const bool more_can_come = !s->recv_fin && !s->recv_error && !ended();
  if (s->recv_buffered > 0 && (s->recv_buffered >= min || !more_can_come)) {
    std::size_t n = copy_out(*s, buf);
    if (!s->closed && !ended()) credit_.emplace_back(s, n);
    give_back(n);
    return op->complete(n);
  }
  if (s->recv_buffered == 0) {
    if (s->recv_error) return op->complete(std::unexpected(*s->recv_error));
    if (s->recv_fin) return op->complete(std::size_t{0});
    if (ended()) return op->complete(std::unexpected(closed_error()));
  }
  if (s->read_op)
    return op->complete(fail(ErrorCode::invalid_argument, "a read is already in progress"));
  if (buf.empty()) return op->complete(std::size_t{0});
  s->read_op = op;
  s->read_buf = buf;
  s->read_min = min;
  // What is here already counts towards `min` (it all fits: less than min is buffered); from now
  // on arriving bytes go straight into the buffer.
  s->read_filled = copy_out(*s, buf);
  op->on_cancel = [s] {
    // The caller's buffer is still valid here; what already went into it is queued again.
    s->conn->unread_filled(*s);
    s->read_op.reset();
    s->read_buf = {};
  };
}

void ConnState::give_back(std::uint64_t n) {
  if (n == 0 || ended()) return;
  unconsumed_conn_ += n;
  schedule_flush();
}

void ConnState::drop_received(StreamState& s) {
  // Each byte counted against the connection's window when it arrived: given up unread, it goes
  // back as if read, or every answer abandoned so shrinks the window for good until the
  // connection carries nothing.
  give_back(s.recv_buffered + std::exchange(s.read_filled, 0));
  s.recv_dropped = true;
  while (!s.recv_chunks.empty()) {
    ep_->give_chunk(std::move(s.recv_chunks.front()));
    s.recv_chunks.pop_front();
  }
  s.recv_buffered = 0;
  s.recv_head = 0;
  s.recv_tail = kChunkSize;
}

void ConnState::stop_reading(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (ended()) return;
  // A stream ngtcp2 forgot (its end arrived, our side finished) may still hold what was not read.
  if (!s->closed) ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
  drop_received(*s);
  s->recv_error = Error(ErrorCode::stream_reset, "reading of the stream was stopped");
  if (auto op = std::move(s->read_op)) op->complete(std::unexpected(*s->recv_error));
  schedule_flush();
}

void ConnState::reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (ended()) return;
  // A stream ngtcp2 forgot (its end arrived, our side finished) may still hold what was not read.
  const bool forgotten = s->closed;
  if (!forgotten) ngtcp2_conn_shutdown_stream(conn_, s->id, code);
  Error e(ErrorCode::stream_reset, "the stream was reset");
  if (!forgotten) s->send_error = e;
  // Nobody reads it now: what arrived goes at once, with its credit, not when the stream is
  // forgotten (which waits for the peer's answer to the reset), and an answer that arrived whole
  // but unread goes too.
  if (!s->recv_fin || s->recv_buffered > 0 || s->read_filled > 0) s->recv_error = e;
  drop_received(*s);
  if (auto op = std::move(s->write_op)) op->complete(std::unexpected(e));
  if (auto op = std::move(s->read_op)) op->complete(std::unexpected(e));
  schedule_flush();
}

int ConnState::handle_stream_close(std::int64_t id, std::uint32_t flags, std::uint64_t code) {
  // The peer may open only as many streams as we allow in all, not at once: each of its streams
  // that closes gives it room for one more, or a connection kept for long runs out of streams.
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    if ((id & 0x2) == 0) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  streams_.erase(it);
  stream_activity = true;
  s->closed = true;
  release_send_chunks(*s, UINT64_MAX);
  if (!s->recv_fin && !s->recv_error)
    s->recv_error = Error(ErrorCode::stream_reset,
                          (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                              ? "the stream was reset (code " + std::to_string(code) + ")"
                              : std::string("the stream was closed"));
  if (!s->send_error && !s->fin_sent)
    s->send_error = Error(ErrorCode::stream_reset, "the stream was closed");
  if (auto op = std::move(s->write_op)) op->complete(std::unexpected(*s->send_error));
  if (s->read_op && s->recv_buffered == 0) {
    auto op = std::move(s->read_op);
    std::size_t filled = std::exchange(s->read_filled, 0);
    if (filled > 0)
      op->complete(filled);
    else if (s->recv_fin)
      op->complete(std::size_t{0});
    else
      op->complete(std::unexpected(*s->recv_error));
  }
  return 0;
}

int ConnState::handle_stream_reset(std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = it->second;
  s->recv_error = Error(ErrorCode::stream_reset,
                        "the peer reset the stream (code " + std::to_string(code) + ")");
  s->read_filled = 0;
  if (auto op = std::move(s->read_op)) op->complete(std::unexpected(*s->recv_error));
  return 0;
}

int ConnState::handle_stop_sending(std::int64_t, std::uint64_t) {
  // ngtcp2 calls this when our own reading of the stream ended early (stop_reading, reset),
  // which set the stream's state already; the peer's STOP_SENDING ends our send half inside
  // ngtcp2 and shows in flush() as a stream whose sending is shut.
  return 0;
}

}  // namespace bc::p2p::detail
