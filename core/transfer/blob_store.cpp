#include "core/transfer/blob_store.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/engine/damaged_databases.hpp"
#include "core/engine/data_dir.hpp"
#include "core/engine/runtime.hpp"
#include "core/engine/unicode.hpp"

namespace bc::core::transfer {

using engine::AsyncOnceCell;
using engine::data_dir;
using engine::EngineError;
using engine::fail;
using engine::lossy_utf8;
using engine::Result;
using engine::to_scalars;
using engine::with_timeout;

AsyncOnceCell<BlobStoreHandle, EngineError>& BLOB_STORE =
    *new AsyncOnceCell<BlobStoreHandle, EngineError>();

std::string blob_store_name(const std::filesystem::path& executable) {
  std::string file = executable.filename().string();
  if (file.empty()) return "core";
  const auto dot = file.rfind('.');
  if (dot != std::string::npos && dot != 0) file.erase(dot);
  std::string name;
  auto scalars = to_scalars(lossy_utf8(file));
  for (char32_t c : scalars.value_or(std::u32string{})) {
    if (c >= 'A' && c <= 'Z')
      name.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      name.push_back(static_cast<char>(c));
    else
      name.push_back('-');
  }
  return name;
}

std::filesystem::path executable_from_link(const std::filesystem::path& link_target) {
  constexpr std::string_view kMark = " (deleted)";
  const std::string& text = link_target.native();
  if (!text.ends_with(kMark)) return link_target;
  // A live executable whose name really ends that way keeps it.
  struct stat named {};
  struct stat running {};
  if (::stat(text.c_str(), &named) == 0 && ::stat("/proc/self/exe", &running) == 0 &&
      named.st_dev == running.st_dev && named.st_ino == running.st_ino) {
    return link_target;
  }
  return std::filesystem::path(text.substr(0, text.size() - kMark.size()));
}

std::string current_blob_store_name() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "core";
  return blob_store_name(executable_from_link(exe));
}

asio::awaitable<Result<BlobStoreHandle>> open_blob_store(
    std::filesystem::path dir, std::chrono::steady_clock::duration limit) {
  auto opened = co_await with_timeout(limit, blobs::Store::open_async(std::move(dir)));
  if (!opened) co_return fail(kBlobStoreBusyMessage);
  if (!*opened) co_return fail(EngineError::from_library(opened->error().message()));
  co_return std::move(**opened);
}

asio::awaitable<Result<BlobStoreHandle>> get_blob_store() {
  co_return co_await BLOB_STORE.get_or_try_init([]() -> asio::awaitable<Result<BlobStoreHandle>> {
    const std::string name = current_blob_store_name();
    auto data = data_dir();
    if (!data) co_return fail(std::move(data.error()));
    auto opened = co_await open_blob_store(*data / "stores" / name, kBlobStoreOpenLimit);
    if (opened && !(*opened)->damaged_index().empty()) {
      engine::add_startup_notice(
          engine::notice_text(engine::kBlobIndexDamagedNotice, (*opened)->damaged_index()));
    }
    co_return opened;
  });
}

}  // namespace bc::core::transfer
