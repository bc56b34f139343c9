// The hidden folders a receive works in beside its destination — a package's or a folder's
// staging folder (".brindlecove-incoming-…") and the folder of early small files
// (".brindlecove-arriving") — and the removal of those that no running receive holds any more (a
// process killed during a receive leaves them behind, with up to the whole transfer inside).
//
// A running receive holds its folder with flock(LOCK_EX) on a descriptor of the folder for as
// long as it uses it; a lock ends with the descriptor, so a killed process holds none. A sweep
// takes the same lock without waiting and leaves every folder it cannot lock alone, so it never
// touches the work of a running receive, in this process or another. A receive whose new folder
// was swept between its creation and its lock sees the folder gone and makes another.
//
// Thread: any; blocking file-system and database calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string_view>

#include "core/engine/error.hpp"

namespace bc::core::transfer {

inline constexpr std::string_view kArrivingFolderName = ".brindlecove-arriving";

// A hidden folder created under a free form of `name` in `parent` (unique_destination rules) and
// held until this goes.
class StagingClaim {
 public:
  static engine::Result<StagingClaim> create(const std::filesystem::path& parent, std::string_view name);
  StagingClaim(StagingClaim&& other) noexcept;
  StagingClaim& operator=(StagingClaim&& other) noexcept;
  StagingClaim(const StagingClaim&) = delete;
  StagingClaim& operator=(const StagingClaim&) = delete;
  ~StagingClaim();

  const std::filesystem::path& path() const { return path_; }

  // Removes the claimed folder with everything in it, through the descriptors kept since its
  // creation: a parent the user renamed meanwhile is followed, and when the folder's name in its
  // parent no longer holds the claimed folder (this receive renamed it into place, and another
  // receive may have claimed the name since), nothing at that name is touched. The claim is
  // released. Blocking.
  void remove();

 private:
  StagingClaim(std::filesystem::path path, int fd, int parent_fd)
      : path_(std::move(path)), fd_(fd), parent_fd_(parent_fd) {}
  static engine::Result<StagingClaim> create_in(const std::filesystem::path& parent, int parent_fd,
                                                std::string_view name);
  void release();
  std::filesystem::path path_;
  int fd_ = -1;
  int parent_fd_ = -1;
};

// Removes, directly in `folder`, every staging folder (a real folder, not a link, whose name
// starts with ".brindlecove-incoming-") and every ".brindlecove-arriving" folder (its numbered
// forms too) holding nothing but files, when no running receive holds it. Staging folders listed
// in `keep` stay. Gives how many went; failures leave the folder as it is.
std::size_t remove_abandoned_staging(const std::filesystem::path& folder,
                                     const std::set<std::filesystem::path>& keep);

// The staging folders of received packages that start-up publishing still has to publish
// (packages recorded "done" whose local path is a staging folder): they are kept by every sweep.
// Empty when the database cannot be read.
std::set<std::filesystem::path> staging_folders_to_keep(const std::filesystem::path& db_path);

// At start-up, after the staged packages were published: sweeps the folders that held the
// destinations of the receives an earlier run left unfinished (their rows stopped with "app
// closed before transfer finished"). Gives how many folders went.
std::size_t remove_leftover_staging(const std::filesystem::path& db_path);

}  // namespace bc::core::transfer
