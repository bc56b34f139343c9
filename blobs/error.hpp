// Errors of the blob store component. Every operation returns Result<T>; no exception leaves the
// library. The message is the component's own English text, meant to be shown as it is; the code
// lets callers branch without comparing texts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace bc::blobs {

enum class Errc {
  io,                // a file-system call failed
  database,          // the SQLite index failed
  locked,            // another process holds the store
  abandoned,         // the caller gave up on an open
  not_found,         // content absent from the store (or not served)
  changed,           // a referenced file changed since it was imported
  invalid_argument,  // caller passed something unusable
  corrupt,           // stored content does not decode (hash sequence, collection metadata)
  protocol,          // the peer broke the wire format
  verification,      // bytes from a peer do not match the BLAKE3 tree
  refused,           // the peer (or we) refused the request
  closed,            // the stream ended early
  no_space,          // a file-system call failed for lack of space (ENOSPC, EDQUOT)
  exists,            // the name an export was to take is taken (EEXIST): nothing was replaced
  busy,              // another fetch of this process is writing that blob
  peer_changed,      // the peer's file behind the blob changed since it was shared
};

class Error {
 public:
  Error(Errc code, std::string message) : code_(code), message_(std::move(message)) {}
  Errc code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Errc code_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Errc code, std::string message) {
  return std::unexpected(Error(code, std::move(message)));
}

// "cannot <what> <path>: <strerror>" for a failed system call; Errc::no_space when it ran out of
// space, Errc::io otherwise.
Error io_error(std::string_view what, const std::filesystem::path& path, int errno_value);

}  // namespace bc::blobs
