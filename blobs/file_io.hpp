// Whole reads and writes at an offset, retried over short transfers and interruptions, failing
// with the store's own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "blobs/error.hpp"

namespace bc::blobs {

// Reads exactly `len` bytes; a file that ends first fails with Errc::changed, `ended` and the
// path making its message.
Result<void> pread_exact(int fd, uint8_t* buf, size_t len, uint64_t offset,
                         const std::filesystem::path& path, std::string_view ended);
// Writes exactly `len` bytes; a failure reads "cannot <what> <path>: ...".
Result<void> pwrite_exact(int fd, const uint8_t* buf, size_t len, uint64_t offset,
                          const std::filesystem::path& path, std::string_view what);

}  // namespace bc::blobs
