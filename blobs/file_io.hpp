// Whole reads and writes at an offset, retried over short transfers and interruptions, failing
// with the store's own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "blobs/error.hpp"

namespace bc::blobs {

// Reads exactly `len` bytes; a file that ends first fails with Errc::changed, `ended` and the
// path making its message.
Result<void> pread_exact(int fd, uint8_t* buf, size_t len, uint64_t offset,
                         const std::filesystem::path& path, std::string_view ended);
// pread_exact into slices that lie apart in memory, for bytes that follow each other in the file
// from `offset`: gathering reads, continued after a short one.
Result<void> preadv_exact(int fd, std::span<const std::span<uint8_t>> slices, uint64_t offset,
                          const std::filesystem::path& path, std::string_view ended);
// Writes exactly `len` bytes; a failure reads "cannot <what> <path>: ...".
Result<void> pwrite_exact(int fd, const uint8_t* buf, size_t len, uint64_t offset,
                          const std::filesystem::path& path, std::string_view what);
// pwrite_exact for slices that follow each other in the file from `offset` but lie apart in
// memory: gathering writes, continued after a short one.
Result<void> pwritev_exact(int fd, std::span<const std::span<const uint8_t>> slices,
                           uint64_t offset, const std::filesystem::path& path,
                           std::string_view what);

}  // namespace bc::blobs
