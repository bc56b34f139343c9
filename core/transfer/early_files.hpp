// The small files of a received folder, written while the rest of it still arrives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "blobs/fetch.hpp"
#include "core/transfer/staging_folders.hpp"

namespace bc::core::transfer {

// A folder of many small files otherwise waits for the whole fetch and then writes every file,
// one after the other: most of its receive. Here each small file is written as its blob arrives
// (verified, and already handed to the store), by a thread of its own, into a hidden folder
// beside the destination; the export then only moves each into place.
//
// Whatever this cannot do (no room left in its queue, a failed write, no folder of its own) is
// left undone, and the export writes that file from the store as it always has: nothing here
// decides what a receive answers.
class EarlyFiles {
 public:
  // `beside`: an existing folder on the destination's file system (the hidden folder is made
  // there, so that moving a file out of it is a rename).
  explicit EarlyFiles(std::filesystem::path beside);
  // Stops the thread and removes the hidden folder with whatever is still in it.
  ~EarlyFiles();
  EarlyFiles(const EarlyFiles&) = delete;
  EarlyFiles& operator=(const EarlyFiles&) = delete;

  // For the fetch of a hash sequence: blob i + 2 of the response is entry i of the collection.
  blobs::SmallBlobSink sink();
  // Waits until every queued file is written. `take` is for after it.
  void finish();
  // Moves entry `entry`'s file to `name` in the folder open at `dirfd`, never replacing
  // anything: gives its size, or nullopt when there is no such file (or it could not be moved,
  // in which case it is gone) and the caller writes it the ordinary way.
  std::optional<std::uint64_t> take(std::size_t entry, int dirfd, const std::string& name);

  // How many files were written early (after finish); for tests.
  std::size_t written() const { return written_count_; }

 private:
  void add(std::size_t entry, std::span<const std::uint8_t> bytes);
  void run();
  bool write(std::size_t entry, const std::vector<std::uint8_t>& bytes);

  std::filesystem::path beside_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::size_t, std::vector<std::uint8_t>>> queue_;  // guarded by mutex_
  std::size_t queued_bytes_ = 0;                                         // guarded by mutex_
  bool closing_ = false;                                                 // guarded by mutex_
  bool given_up_ = false;                                                // guarded by mutex_
  std::thread worker_;
  // The thread's own until finish() has joined it.
  int folder_fd_ = -1;
  bool folder_tried_ = false;
  std::filesystem::path folder_;
  std::optional<StagingClaim> claim_;  // holds folder_ against sweeps while it is in use
  std::unordered_map<std::size_t, std::uint64_t> written_;
  std::size_t written_count_ = 0;
};

}  // namespace bc::core::transfer
