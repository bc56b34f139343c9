// An in-memory Stream pair on one executor: what one end writes the other reads. For tests and
// in-process use; not thread-safe beyond the executor it was made on (use a single-threaded one).
#pragma once

#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "blobs/stream.hpp"

namespace bc::blobs {

// `depth` bounds how many written pieces (each at most 64 KiB) wait unread per direction.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> make_pipe(asio::any_io_executor ex,
                                                                      size_t depth = 16);

}  // namespace bc::blobs
