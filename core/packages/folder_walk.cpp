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
    std::error_code type_ec;
    if (entry.symlink_status(type_ec).type() == fs::file_type::directory) {
      if (auto opened = open(entry.path()); !opened) return fail(std::move(opened.error()));
    }
    return std::optional<fs::directory_entry>(std::move(entry));
  }
  return std::optional<fs::directory_entry>();
}

bool is_regular_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::regular;
}

}  // namespace bc::core::packages
