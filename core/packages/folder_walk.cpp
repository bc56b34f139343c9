#include "core/packages/folder_walk.hpp"

#include "core/engine/unicode.hpp"

namespace bc::core::packages {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace fs = std::filesystem;

namespace {

EngineError read_failure(const fs::path& folder, const std::error_code& ec) {
  return EngineError::formatted("could not read {}: {}",
                                {engine::path_to_text(folder), ec.message()});
}

}  // namespace

FolderWalk::FolderWalk(fs::path folder) : root_(std::move(folder)) {}

Result<void> FolderWalk::open(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) {
    stack_.clear();
    return fail(read_failure(folder, ec));
  }
  stack_.push_back(Level{folder, std::move(it)});
  return {};
}

Result<std::optional<fs::directory_entry>> FolderWalk::next() {
  if (!started_) {
    started_ = true;
    if (auto opened = open(root_); !opened) return fail(std::move(opened.error()));
  }
  while (!stack_.empty()) {
    Level& level = stack_.back();
    if (level.it == fs::directory_iterator()) {
      stack_.pop_back();
      continue;
    }
    fs::directory_entry entry = *level.it;
    std::error_code ec;
    level.it.increment(ec);
    if (ec) {
      const fs::path folder = level.folder;
      stack_.clear();
      return fail(read_failure(folder, ec));
    }
    if (is_folder_entry(entry)) {
      if (auto opened = open(entry.path()); !opened) return fail(std::move(opened.error()));
    }
    return std::optional<fs::directory_entry>(std::move(entry));
  }
  return std::optional<fs::directory_entry>();
}

// The type the folder's listing gave (on most file systems) answers without a call to the
// system: on a folder of thousands of small files those calls were much of a share's time. A link
// is never followed.
bool is_regular_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  return !entry.is_symlink(ec) && entry.is_regular_file(ec);
}

bool is_folder_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  return !entry.is_symlink(ec) && entry.is_directory(ec);
}

}  // namespace bc::core::packages
