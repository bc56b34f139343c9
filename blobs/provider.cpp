#include "blobs/provider.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "blobs/collection.hpp"
#include "blobs/protocol.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {
namespace {

// What the answer gathers before it is handed to the stream. Each request being answered holds
// this much while its reader does not read, so it is kept small beside what a stream keeps in
// flight; the stream's send buffer does the batching for the network.
constexpr size_t kFlushAt = 256 * 1024;
// How often, at most, a request's progress is reported: a blob's end always is.
constexpr uint64_t kProgressEvery = 1024 * 1024;

// Collects the response and hands it to the stream in large writes. The buffer is not cleared
// before use: group bytes are read straight into it, and zeroing them first would cost a pass over
// every byte served.
class Output {
 public:
  explicit Output(Stream& stream) : stream_(stream) { reserve(kFlushAt + kGroupLen + 128); }
  void u8(uint8_t v) { *grow(1) = v; }
  void u64(uint64_t v) {
    uint8_t* p = grow(8);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void varint(uint64_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      u8(v ? b | 0x80 : b);
    } while (v);
  }
  void bytes(std::span<const uint8_t> b) {
    if (!b.empty()) std::memcpy(grow(b.size()), b.data(), b.size());
  }
  // Room for `n` bytes at the end, to be filled in place.
  std::span<uint8_t> extend(size_t n) { return {grow(n), n}; }
  // The same room, named by where it begins (valid as long as nothing is flushed, while a
  // pointer is not: the buffer may grow).
  size_t extend_at(size_t n) {
    const size_t at = size_;
    grow(n);
    return at;
  }
  std::span<uint8_t> room(size_t at, size_t n) { return {buf_.get() + at, n}; }
  bool full() const { return size_ >= kFlushAt; }
  asio::awaitable<Result<void>> flush() {
    if (size_ == 0) co_return Result<void>{};
    written_ += size_;
    auto r = co_await stream_.write_all({buf_.get(), size_});
    size_ = 0;
    co_return r;
  }
  uint64_t written() const { return written_ + size_; }

 private:
  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
    if (size_) std::memcpy(bigger.get(), buf_.get(), size_);
    buf_ = std::move(bigger);
    capacity_ = capacity;
  }
  uint8_t* grow(size_t n) {
    if (size_ + n > capacity_) reserve(std::max(capacity_ * 2, size_ + n));
    uint8_t* at = buf_.get() + size_;
    size_ += n;
    return at;
  }

  Stream& stream_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0;
  size_t capacity_ = 0;
  uint64_t written_ = 0;
};

class NullObserver : public RequestObserver {
 public:
  void started(uint64_t, const BlobHash&, uint64_t) override {}
  void progress(uint64_t) override {}
  void completed(const TransferStats&) override {}
  void aborted(const TransferStats&) override {}
};

// Feeds what arrives into `reader` until the stream ends. Errc::protocol when the bytes cannot
// be a request (reader.too_long() for one too long), Errc::refused when its list would pass the
// budget; any other error is the stream's.
asio::awaitable<Result<void>> read_request(Stream& stream, RequestReader& reader) {
  uint8_t tmp[4096];
  for (;;) {
    auto n = co_await stream.read_some(tmp);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return Result<void>{};
    if (auto r = reader.feed({tmp, *n}); !r) co_return r;
  }
}

constexpr std::string_view kLateText = "the request did not arrive in time";

void error_frame(Output& out, WireError code, const std::string& text) {
  out.u8(static_cast<uint8_t>(FrameType::error));
  out.varint(static_cast<uint64_t>(code));
  out.varint(text.size());
  out.bytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace

Provider::Provider(std::shared_ptr<Store> store, std::shared_ptr<ProviderEvents> events)
    : store_(std::move(store)),
      events_(std::move(events)),
      resume_budget_(std::make_unique<ResumeBudget>(kResumeListBudget)) {}

void Provider::set_resume_list_budget(size_t bytes) {
  resume_budget_ = std::make_unique<ResumeBudget>(bytes);
}

asio::awaitable<void> Provider::handle_connection(Connection& connection) {
  int late_in_a_row = 0;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    bool late = false;
    co_await serve_stream(**stream, &late);
    late_in_a_row = late ? late_in_a_row + 1 : 0;
    if (late_in_a_row >= kLateRequests) {
      connection.close("requests did not arrive in time");
      co_return;
    }
  }
}

asio::awaitable<Result<void>> Provider::read_request_in_time(Stream& stream,
                                                             RequestReader& reader) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, request_read_limit_);
  // The read is cancelled when the time runs out first; every transport's read supports that.
  auto first = co_await (read_request(stream, reader) ||
                         deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return fail(Errc::closed, std::string(kLateText));
}

// Each share of the root is served from its own files: the index names one file per content,
// and another share's copy changing must neither fail this one nor stop its row. Shares of one
// root (one file shared twice from two places has one ticket) are all looked at, so that one
// whose file changed stops even while another serves the ticket.
Result<Provider::Opened> Provider::open_blob(const Request& request, const BlobHash& hash,
                                             RequestObserver& observer) {
  auto sources = store_->sources(request.root, request.format, hash);
  // The tag went since the request was let in: the index still says where the blob is.
  if (sources.empty()) sources.emplace_back();
  std::optional<Opened> opened;
  std::optional<Error> failure;
  bool index_read = false;
  for (const Store::Source& source : sources) {
    Result<std::unique_ptr<BlobReader>> reader = std::unexpected(Error(Errc::not_found, ""));
    if (source.file) {
      reader = store_->open_reader(*source.file);
    } else if (opened || std::exchange(index_read, true)) {
      continue;  // what the index names is another share's business, or was read already
    } else {
      reader = store_->open_reader(hash);
    }
    if (reader) {
      if (!opened) opened = Opened{std::move(*reader), source.tag};
      continue;
    }
    if (reader.error().code() == Errc::changed)
      observer.source_changed(reader.error().message(), source.tag);
    // The peer hears that the content changed rather than some other share's other fault.
    if (!failure || failure->code() != Errc::changed) failure = reader.error();
  }
  if (opened) return std::move(*opened);
  return std::unexpected(*failure);
}

asio::awaitable<void> Provider::serve_stream(Stream& stream, bool* late) {
  Output out(stream);
  // A request that does not arrive in time ends its stream (reset below), so that a peer that
  // starts one and never finishes it cannot keep the connection's other streams from being read.
  // The root's blobs bound its list as it comes; a root not served keeps none.
  RequestReader incoming(
      kMaxRequestLen,
      [this](const Request& header) { return store_->served_blobs(header.root, header.format); },
      resume_budget_.get());
  auto read = co_await read_request_in_time(stream, incoming);
  if (!read && incoming.over_budget()) {
    // Requests held now take all the room resume lists may have: this one is answered, not
    // served, and the fetcher may try again.
    stream.stop_reading();
    error_frame(out, WireError::unavailable, std::string(kBusyText));
    if (co_await out.flush()) (void)co_await stream.finish();
    co_return;
  }
  if (!read && (read.error().code() != Errc::protocol || incoming.too_long())) {
    if (late && read.error().code() == Errc::closed && read.error().message() == kLateText)
      *late = true;
    stream.reset();
    co_return;
  }
  Result<Request> request =
      read ? incoming.finish() : Result<Request>(std::unexpected(read.error()));
  if (!request) {
    // Bytes that can be no request, before the stream's end: the rest is refused at once
    // rather than read, and the answer still goes out.
    if (!read) stream.stop_reading();
    error_frame(out, WireError::bad_request, request.error().message());
    if (co_await out.flush()) (void)co_await stream.finish();
    co_return;
  }
  if (request->kind == RequestKind::push) {
    error_frame(out, WireError::refused, "uploads are refused");
    if (co_await out.flush()) (void)co_await stream.finish();
    co_return;
  }

  std::shared_ptr<RequestObserver> observer;
  if (events_) observer = events_->get_request(++next_request_, request->root, request->format);
  if (!observer) observer = std::make_shared<NullObserver>();
  TransferStats stats;

  // Ends the request with an error frame; the observer sees it as aborted.
  auto refuse = [&](WireError code, const std::string& text) -> asio::awaitable<void> {
    error_frame(out, code, text);
    if (co_await out.flush()) (void)co_await stream.finish();
    stats.bytes_written = out.written();
    observer->aborted(stats);
  };

  // A list dropped while it came was for a root not served then: served since, it is still
  // refused, as the request's resume entries are gone.
  if (incoming.entries_dropped() || !store_->is_served(request->root, request->format)) {
    co_await refuse(WireError::not_found, "not found");
    co_return;
  }
  std::vector<BlobHash> blobs{request->root};
  if (request->format == BlobFormat::hash_seq) {
    auto bytes = store_->read_blob(request->root);
    auto seq = bytes ? decode_hash_seq(*bytes)
                     : Result<std::vector<BlobHash>>(std::unexpected(bytes.error()));
    if (!seq) {
      co_await refuse(WireError::unavailable, seq.error().message());
      co_return;
    }
    blobs.insert(blobs.end(), seq->begin(), seq->end());
  }
  if (!request->resume.empty() && request->resume.back().first >= blobs.size()) {
    co_await refuse(WireError::bad_request, "bad request: resume entry past the last blob");
    co_return;
  }

  // A share stopped while its request is served ends the request as well: its ticket no longer
  // works, and what the share kept in the store may go. The stream is reset, so the fetcher's
  // next request hears "not found".
  auto withdrawn = [&] {
    stream.reset();
    stats.bytes_written = out.written();
    observer->aborted(stats);
  };
  std::vector<uint8_t> parent(kParentLen);
  for (uint64_t index = 0; index < blobs.size(); ++index) {
    uint64_t from = 0;
    if (auto it = request->resume.find(index); it != request->resume.end()) from = it->second;
    if (from == kSkipBlob) continue;
    const BlobHash& hash = blobs[index];
    if (!store_->is_served(request->root, request->format)) {
      withdrawn();
      co_return;
    }
    auto opened = open_blob(*request, hash, *observer);
    if (!opened) {
      // The text goes to the peer: it names the blob, never a path on this device.
      if (opened.error().code() == Errc::changed) {
        co_await refuse(WireError::changed,
                        "blob " + hash.to_hex() + " changed since it was shared");
        co_return;
      }
      co_await refuse(
          opened.error().code() == Errc::not_found ? WireError::not_found : WireError::unavailable,
          "blob " + hash.to_hex() + " is not available");
      co_return;
    }
    auto& reader = opened->reader;
    // Ends the request unsent when the file behind the blob changed since it was imported.
    auto give_up = [&](const Error& error) {
      if (error.code() == Errc::changed) observer->source_changed(error.message(), opened->tag);
      stream.reset();
      stats.bytes_written = out.written();
      observer->aborted(stats);
    };
    uint64_t size = reader->size();
    if (from % kGroupLen != 0 || (from > 0 && from >= size)) {
      co_await refuse(WireError::bad_request,
                      "bad request: resume offset is not a group boundary inside the blob");
      co_return;
    }
    ++stats.blobs;
    observer->started(index, hash, size);
    out.u8(static_cast<uint8_t>(FrameType::blob));
    out.varint(index);
    out.u64(size);
    out.varint(from);
    TreeWalk walk(size, from, hash);
    uint64_t reported = from;
    // The groups of one flush follow each other in the blob: their room is set aside as they
    // come (parents between them) and they are read together before the flush, one gathering
    // read rather than one per group.
    std::vector<std::pair<size_t, size_t>> unread;  // room in `out`: where, how long
    uint64_t unread_from = 0;
    auto read_unread = [&]() -> Result<void> {
      if (unread.empty()) return {};
      std::vector<std::span<uint8_t>> slices;
      slices.reserve(unread.size());
      for (const auto& [at, len] : unread) slices.push_back(out.room(at, len));
      unread.clear();
      return reader->read_data_slices(unread_from, slices);
    };
    while (auto node = walk.next()) {
      Result<void> r;
      if (node->is_group()) {
        if (unread.empty()) unread_from = node->start;
        unread.emplace_back(out.extend_at(node->len), node->len);
        stats.payload_bytes += node->len;
      } else {
        r = reader->read_outboard(node->index * kParentLen, out.extend(kParentLen));
        walk.descend(*node, {}, {});
      }
      if (r && out.full()) r = read_unread();
      if (!r) {
        give_up(r.error());
        co_return;
      }
      if (out.full()) {
        if (auto same = reader->check_unchanged(); !same) {
          give_up(same.error());
          co_return;
        }
        if (!store_->is_served(request->root, request->format)) {
          withdrawn();
          co_return;
        }
        auto f = co_await out.flush();
        if (!f) {
          stream.reset();
          stats.bytes_written = out.written();
          observer->aborted(stats);
          co_return;
        }
        if (node->is_group() && node->start + node->len >= reported + kProgressEvery) {
          reported = node->start + node->len;
          observer->progress(reported);
        }
      }
    }
    if (auto r = read_unread(); !r) {
      give_up(r.error());
      co_return;
    }
    if (auto same = reader->check_unchanged(); !same) {
      give_up(same.error());
      co_return;
    }
    observer->progress(size);
  }
  out.u8(static_cast<uint8_t>(FrameType::end));
  auto f = co_await out.flush();
  if (f) f = co_await stream.finish();
  stats.bytes_written = out.written();
  if (!f) {
    stream.reset();
    observer->aborted(stats);
    co_return;
  }
  observer->completed(stats);
}

}  // namespace bc::blobs
