#include "core/engine/identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/engine/data_dir.hpp"
#include "core/engine/hex.hpp"
#include "platform/no_replace.hpp"

namespace bc::core::engine {

namespace {

void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;  // 0 or 1 (already initialised) both leave libsodium usable
}

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the whole key file. More than a few dozen bytes are never needed: anything longer than
// 32 bytes is corrupted whatever follows.
Result<std::vector<std::uint8_t>> read_key_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0)
    return fail(EngineError::context("reading identity key",
                                     std::error_code(errno, std::generic_category())));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[64];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EngineError::context("reading identity key",
                                       std::error_code(errno, std::generic_category())));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.size() > kIdentitySeedSize) break;
  }
  return bytes;
}

Result<IdentityKey> key_from_file(const std::filesystem::path& path) {
  auto bytes = read_key_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != kIdentitySeedSize) {
    sodium_memzero(bytes->data(), bytes->size());
    return fail("identity.key is corrupted (wrong size)");
  }
  IdentityKey::Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  sodium_memzero(bytes->data(), bytes->size());
  IdentityKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(EngineError::from_errno(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes a fresh key to a private temporary file and links it into place. link() refuses an
// existing target, so exactly one of several concurrent creators publishes its key, and a reader
// never sees a partly written file. Returns false when another creator won.
Result<bool> publish_new_key(const std::filesystem::path& path, const IdentityKey::Seed& seed) {
  IdentityKey::Seed suffix_bytes{};
  randombytes_buf(suffix_bytes.data(), 8);
  const auto temp = std::filesystem::path(path.string() + ".new-" +
                                          hex_encode(std::span(suffix_bytes.data(), 8)));
  Fd file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (file.fd < 0) return fail(EngineError::from_errno(errno));
  auto written = write_all(file.fd, seed.data(), seed.size());
  if (written && ::fsync(file.fd) != 0) written = fail(EngineError::from_errno(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(written.error()));
  }
  int rc = ::link(temp.c_str(), path.c_str());
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err != EEXIST) {
    // File systems without hard links: a move that replaces nothing does the same.
    err = platform::move_no_replace(temp, path);
    rc = err == 0 ? 0 : -1;
  }
  ::unlink(temp.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  return fail(EngineError::from_errno(err));
}

}  // namespace

IdentityKey::IdentityKey(const Seed& seed) : seed_(seed) {
  ensure_sodium();
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed_.data());
}

IdentityKey::~IdentityKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_key_.data(), secret_key_.size());
}

std::string IdentityKey::device_id() const { return hex_encode(public_key_); }

Result<IdentityKey> load_identity_key() {
  auto dir = ensure_data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto path = *dir / "identity.key";
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return key_from_file(path);

  ensure_sodium();
  IdentityKey::Seed seed{};
  randombytes_buf(seed.data(), seed.size());
  auto published = publish_new_key(path, seed);
  if (!published) {
    sodium_memzero(seed.data(), seed.size());
    return std::unexpected(std::move(published.error()));
  }
  if (!*published) {
    sodium_memzero(seed.data(), seed.size());
    return key_from_file(path);  // another thread or process created it first
  }
  IdentityKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Result<std::string> this_device_id() {
  auto key = load_identity_key();
  if (!key) return std::unexpected(std::move(key.error()));
  return key->device_id();
}

}  // namespace bc::core::engine
