#include "core/transfer/early_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <system_error>

#include "blobs/file_io.hpp"
#include "platform/no_replace.hpp"

namespace bc::core::transfer {
namespace fs = std::filesystem;

namespace {

// What may wait in memory for the thread: past it, files are left to the export rather than
// held (a slow disk must not turn a large folder into as much memory).
constexpr std::size_t kQueueLimit = 8 << 20;

std::string file_name(std::size_t entry) { return std::to_string(entry); }

}  // namespace

EarlyFiles::EarlyFiles(fs::path beside) : beside_(std::move(beside)) {}

EarlyFiles::~EarlyFiles() {
  // What still waits is not wanted any more: only the file being written is finished.
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    queued_bytes_ = 0;
  }
  finish();
  if (folder_fd_ >= 0) ::close(folder_fd_);
  // Through the claim's descriptors: the folder beside the destination may have been renamed
  // meanwhile, and its old path names nothing (or something else).
  if (claim_) claim_->remove();
}

blobs::SmallBlobSink EarlyFiles::sink() {
  return [this](std::uint64_t index, std::span<const std::uint8_t> bytes) {
    if (index >= 2) add(static_cast<std::size_t>(index - 2), bytes);
  };
}

void EarlyFiles::add(std::size_t entry, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (closing_ || given_up_ || queued_bytes_ + bytes.size() > kQueueLimit) return;
  queue_.emplace_back(entry, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  queued_bytes_ += bytes.size();
  if (!worker_.joinable()) {
    worker_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void EarlyFiles::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void EarlyFiles::run() {
  for (;;) {
    std::pair<std::size_t, std::vector<std::uint8_t>> item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= item.second.size();
    }
    if (!write(item.first, item.second)) {
      std::lock_guard lock(mutex_);
      given_up_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
  }
}

// False once there is no folder to write into: nothing more is tried then.
bool EarlyFiles::write(std::size_t entry, const std::vector<std::uint8_t>& bytes) {
  if (folder_fd_ < 0) {
    if (folder_tried_) return false;
    folder_tried_ = true;
    auto made = StagingClaim::create(beside_, kArrivingFolderName);
    if (!made) return false;
    folder_ = made->path();
    claim_ = std::move(*made);
    folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder_fd_ < 0) return false;
  }
  const std::string name = file_name(entry);
  const int fd = ::openat(folder_fd_, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return true;  // this one is left to the export
  const bool wrote = static_cast<bool>(
      blobs::pwrite_exact(fd, bytes.data(), bytes.size(), 0, folder_ / name, "write"));
  if (::close(fd) != 0 || !wrote) {
    ::unlinkat(folder_fd_, name.c_str(), 0);
    return true;
  }
  written_[entry] = bytes.size();
  ++written_count_;
  return true;
}

std::optional<std::uint64_t> EarlyFiles::take(std::size_t entry, int dirfd,
                                              const std::string& name) {
  auto it = written_.find(entry);
  if (it == written_.end()) return std::nullopt;
  const std::uint64_t size = it->second;
  written_.erase(it);
  const std::string from = file_name(entry);
  if (platform::move_no_replace(folder_fd_, from.c_str(), dirfd, name.c_str()) == 0) return size;
  ::unlinkat(folder_fd_, from.c_str(), 0);
  return std::nullopt;
}

}  // namespace bc::core::transfer
