// A recursive walk of a folder for sends: depth first, each folder's entries in the order the
// file system lists them (no sorting), a folder's content right after the folder itself.
// Symbolic links are yielded as entries but never followed, so a walk cannot leave its folder or
// loop. The folder itself is not yielded.
//
// next() gives the next entry, nullopt once the walk is over, or the failure to open or read a
// folder: "could not read {folder}: {system error}" (after which the walk is over). Entries keep
// the type the listing gave them, so telling files, folders and links apart costs no extra call.
//
// Thread: one walk belongs to one caller.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/engine/error.hpp"

namespace bc::core::packages {

using engine::Result;

class FolderWalk {
 public:
  explicit FolderWalk(std::filesystem::path folder);

  Result<std::optional<std::filesystem::directory_entry>> next();

 private:
  struct Level {
    std::filesystem::path folder;
    std::filesystem::directory_iterator it;
  };
  Result<void> open(const std::filesystem::path& folder);

  std::filesystem::path root_;
  bool started_ = false;
  std::vector<Level> stack_;
};

// Whether a walked entry is a regular file itself (a link to one is not).
bool is_regular_entry(const std::filesystem::directory_entry& entry);
// Whether a walked entry is a folder itself (a link to one is not).
bool is_folder_entry(const std::filesystem::directory_entry& entry);

}  // namespace bc::core::packages
