#include "core/engine/database_header.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace bc::core::engine {

namespace {

constexpr char kMagic[] = "SQLite format 3";  // 16 bytes with its NUL
constexpr std::size_t kHeaderSize = 100;

std::uint32_t be16(const std::string& bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 8) |
         static_cast<unsigned char>(bytes[at + 1]);
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  return (be16(bytes, at) << 16) | be16(bytes, at + 2);
}

void put_be32(DatabaseHeader& header, std::size_t at, std::uint32_t value) {
  header[at] = static_cast<unsigned char>(value >> 24);
  header[at + 1] = static_cast<unsigned char>(value >> 16);
  header[at + 2] = static_cast<unsigned char>(value >> 8);
  header[at + 3] = static_cast<unsigned char>(value);
}

// True when page 1, read at page size `size` with `reserved` bytes kept at each page's end, is the
// b-tree page of the schema: a table page (leaf or interior) whose cell pointers lie past its
// pointer array and inside the page, and whose child pages lie inside a file of `pages` pages.
bool page_one_parses(const std::string& bytes, std::uint32_t size, std::uint32_t reserved,
                     std::uint64_t pages) {
  if (bytes.size() < size || reserved >= size) return false;
  const std::size_t at = kHeaderSize;
  const auto type = static_cast<unsigned char>(bytes[at]);
  if (type != 0x0d && type != 0x05) return false;
  const std::size_t header = type == 0x05 ? 12 : 8;
  const std::uint32_t cells = be16(bytes, at + 3);
  const std::uint32_t usable = size - reserved;
  const std::size_t pointers_end = at + header + 2 * std::size_t{cells};
  if (pointers_end > usable) return false;
  std::uint32_t content = be16(bytes, at + 5);
  if (content == 0) content = 65536;
  if (cells > 0 && (content < pointers_end || content > usable)) return false;
  auto child_inside = [pages](std::uint32_t page) { return page >= 2 && page <= pages; };
  if (type == 0x05 && !child_inside(be32(bytes, at + 8))) return false;
  for (std::uint32_t i = 0; i < cells; ++i) {
    const std::uint32_t cell = be16(bytes, at + header + 2 * i);
    if (cell < pointers_end || cell + 4 > usable) return false;
    if (type == 0x05 && !child_inside(be32(bytes, cell))) return false;
  }
  return true;
}

std::uint32_t page_size_in(const DatabaseHeader& header) {
  const std::uint32_t value = (std::uint32_t{header[16]} << 8) | header[17];
  return value == 1 ? 65536 : value;
}

bool power_of_two_page(std::uint32_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

}  // namespace

std::optional<DatabaseHeader> repaired_header(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 512) {
    ::close(fd);
    return std::nullopt;
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // Page 1 at the largest page size, which holds it at every smaller one.
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 65536)), '\0');
  const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
  if (got != static_cast<ssize_t>(bytes.size())) return std::nullopt;

  DatabaseHeader header;
  std::memcpy(header.data(), bytes.data(), header.size());
  DatabaseHeader fixed = header;
  std::memcpy(fixed.data(), kMagic, sizeof kMagic);
  // Fields whose value the format fixes.
  fixed[21] = 64;
  fixed[22] = 32;
  fixed[23] = 32;
  for (std::size_t i = 72; i < 92; ++i) fixed[i] = 0;
  for (const std::size_t at : {18, 19}) {
    if (fixed[at] != 1 && fixed[at] != 2) fixed[at] = 1;
  }
  const std::uint32_t schema_format = be32(bytes, 44);
  if (schema_format < 1 || schema_format > 4) put_be32(fixed, 44, 4);
  const std::uint32_t encoding = be32(bytes, 56);
  if (encoding < 1 || encoding > 3) put_be32(fixed, 56, 1);

  // The page size and the bytes kept at each page's end go together: both are what page 1 parses
  // at, the header's own values first, then no bytes kept, then the page sizes from the smallest.
  auto fits = [&](std::uint32_t size, std::uint32_t reserved) {
    return power_of_two_page(size) && file_size % size == 0 && size - reserved >= 480 &&
           page_one_parses(bytes, size, reserved, file_size / size);
  };
  std::uint32_t size = page_size_in(header);
  std::uint32_t reserved = header[20];
  if (!fits(size, reserved)) {
    bool found = false;
    for (const std::uint32_t keep : {reserved, 0u}) {
      for (std::uint32_t candidate = 512; candidate <= 65536 && !found; candidate *= 2) {
        if (fits(candidate, keep)) {
          size = candidate;
          reserved = keep;
          found = true;
        }
      }
    }
    if (!found && (!power_of_two_page(size) || file_size % size != 0)) size = 4096;
    if (!found && size - reserved < 480) reserved = 0;
  }
  fixed[16] = static_cast<unsigned char>(size == 65536 ? 0 : size >> 8);
  fixed[17] = static_cast<unsigned char>(size == 65536 ? 1 : size & 0xff);
  fixed[20] = static_cast<unsigned char>(reserved);
  // A free list that does not lie inside the file, or whose count and first page disagree, is
  // let go (its pages are left unused): the salvage copies the rows, not the free pages.
  const std::uint64_t pages = file_size / size;
  const std::uint32_t trunk = be32(bytes, 32), free_pages = be32(bytes, 36);
  if (trunk > pages || free_pages >= pages || (trunk == 0) != (free_pages == 0)) {
    put_be32(fixed, 32, 0);
    put_be32(fixed, 36, 0);
  }
  // A largest root page past the file's end marks no file of ours: no auto-vacuum.
  if (be32(bytes, 52) > file_size / size) {
    put_be32(fixed, 52, 0);
    put_be32(fixed, 64, 0);
  }
  if (fixed == header) return std::nullopt;
  // The page count as the file holds it, valid for the change counter it carries.
  put_be32(fixed, 28, static_cast<std::uint32_t>(file_size / size));
  for (std::size_t i = 0; i < 4; ++i) fixed[92 + i] = fixed[24 + i];
  return fixed;
}

}  // namespace bc::core::engine
