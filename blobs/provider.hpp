// The serving side of the transfer protocol.
//
// For each get request the provider tells its ProviderEvents (a notification with the root hash
// and format) and reports to the RequestObserver it got back, in this order: started (per blob it
// sends: index, hash, size), progress (end offset reached in the current blob), then exactly one
// of completed or aborted with the request's statistics; a request ended because the shared file
// behind a blob changed since it was imported is reported to source_changed first. Observers are
// called on the coroutine serving the request and must not block.
//
// Each live tag of the requested root and format is a share, served from its own files (the
// ones its tag was given, Store::sources), not from whichever file the index names for that
// content; a blob a tag has no file for is read from the index. For each blob every share is
// looked at, oldest first, and the first that can read it serves it; every share found with its
// file changed is reported to source_changed with its tag, whether or not another serves it.
//
// A changed file is never served: a blob no share can read because their files changed is
// answered with the error code `changed`; a file that changes while it is read (the size and
// time are checked again before each write to the stream and at the blob's end) resets the
// stream before the bytes read since the last check go out, so the fetcher's next request hears
// `changed` (or is served from another share's copy).
//
// Only roots that a live temporary tag protects in the requested format are served; anything
// else is answered "not found". A request whose root loses its last tag while it is served (its
// share stopped) has its stream reset before its next blob or its next flush of the stream. Push
// requests (uploads) are refused without a notification. A request must arrive whole within the
// read limit (kRequestReadLimit), or its stream is reset. It is decoded as it arrives, never held
// as bytes: bytes that cannot begin a request are answered "bad request" at once and the rest of
// the stream refused, one beyond kMaxRequestLen resets the stream, and the resume list of a request
// for a root not served (or an upload) is checked but not kept. For a served root the list is
// bounded by the root's blobs as it arrives (an entry past them is answered "bad request" at once),
// and the lists of all requests read or served at once share kResumeListBudget: a request whose
// list would pass it is answered `unavailable` (kBusyText) and the rest of its stream refused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "blobs/hash.hpp"
#include "blobs/protocol.hpp"
#include "blobs/store.hpp"
#include "blobs/stream.hpp"

namespace bc::blobs {

struct Request;

struct TransferStats {
  uint64_t payload_bytes = 0;  // blob data written (parents and framing not counted)
  uint64_t bytes_written = 0;  // everything written to the stream
  uint64_t blobs = 0;          // blobs started
};

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void started(uint64_t index, const BlobHash& hash, uint64_t size) = 0;
  virtual void progress(uint64_t end_offset) = 0;
  virtual void completed(const TransferStats& stats) = 0;
  virtual void aborted(const TransferStats& stats) = 0;
  // `reason` is the store's own text, naming the file on this device; `tag` is the TempTag::id
  // of the share whose file it is (0 when the tag went while the request was served).
  virtual void source_changed(const std::string& reason, uint64_t tag) {
    (void)reason;
    (void)tag;
  }
};

class ProviderEvents {
 public:
  virtual ~ProviderEvents() = default;
  // A get request arrived; the returned observer (may be null) receives its updates.
  virtual std::shared_ptr<RequestObserver> get_request(uint64_t request_id, const BlobHash& root,
                                                       BlobFormat format) = 0;
};

class Provider {
 public:
  Provider(std::shared_ptr<Store> store, std::shared_ptr<ProviderEvents> events);

  // Serves one request on `stream` and finishes its sending side (or resets it on failure).
  // `late`, when given, is set to whether the request did not arrive in time.
  asio::awaitable<void> serve_stream(Stream& stream, bool* late = nullptr);
  // Accepts streams until the connection ends and serves each (one after the other). A
  // connection whose requests do not arrive in time kLateRequests times in a row is closed: a
  // stream that never carries a whole request is no use of the connection, only a hold on it.
  asio::awaitable<void> handle_connection(Connection& connection);
  static constexpr int kLateRequests = 2;

  // How long a stream's request may take to arrive whole (from the moment it is taken up) before
  // the stream is reset; kRequestReadLimit unless changed (before serving starts).
  static constexpr std::chrono::seconds kRequestReadLimit{10};
  void set_request_read_limit(std::chrono::milliseconds limit) { request_read_limit_ = limit; }

  // What the resume lists of all requests being read or served may hold together: 4M entries,
  // so that an honest resume of a folder of a million files fits beside a few others, while
  // strangers' lists cannot take more. Changed (before serving starts) by tests.
  static constexpr size_t kResumeListBudget = 64 << 20;
  static constexpr std::string_view kBusyText =
      "the device is busy with other requests — try again shortly";
  void set_resume_list_budget(size_t bytes);

 private:
  // Feeds the request into `reader` until the stream ends, within the read limit.
  asio::awaitable<Result<void>> read_request_in_time(Stream& stream, RequestReader& reader);
  // A blob of a request, read through the share (tag) that serves it.
  struct Opened {
    std::unique_ptr<BlobReader> reader;
    uint64_t tag = 0;
  };
  Result<Opened> open_blob(const Request& request, const BlobHash& hash, RequestObserver& observer);

  std::chrono::milliseconds request_read_limit_ = kRequestReadLimit;
  std::shared_ptr<Store> store_;
  std::shared_ptr<ProviderEvents> events_;
  std::unique_ptr<ResumeBudget> resume_budget_;
  std::atomic<uint64_t> next_request_{0};
};

}  // namespace bc::blobs
