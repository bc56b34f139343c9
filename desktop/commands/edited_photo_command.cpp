#include "desktop/commands/edited_photo_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/engine/base64.hpp"
#include "core/engine/file_names.hpp"
#include "core/engine/unicode.hpp"
#include "platform/user_folders.hpp"

namespace bc::desktop::commands {

namespace fs = std::filesystem;

namespace {

constexpr int kLastEditedNumber = 9999;
// What the longest candidate, "{stem} (edited 9999).jpg", leaves of one Linux name for the stem.
constexpr std::size_t kEditedStemBytes =
    core::engine::kNameByteLimit - std::string_view(" (edited 9999).jpg").size();

std::string os_error(int e) { return core::engine::io_error_text(e); }

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// Where edited copies go; see the header.
std::expected<fs::path, std::string> edited_folder() {
  if (env_value("HOME")) {
    if (auto pictures = platform::user_folder(platform::UserFolder::pictures))
      return *pictures / "Glassmeadow";
  }
  if (const char* profile = env_value("USERPROFILE"))
    return fs::path(profile) / "Pictures" / "Glassmeadow";
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return temp;
}

// Writes all of `bytes` to a descriptor, then closes it; the OS error text on failure.
std::expected<void, std::string> write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(os_error(e));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

std::string edited_stem(std::string_view name) {
  std::string cleaned;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const auto c = core::engine::next_scalar(name, pos);
    switch (c.value_or(U'\uFFFD')) {
      case U'/':
      case U'\\':
      case U':':
      case U'*':
      case U'?':
      case U'"':
      case U'<':
      case U'>':
      case U'|':
        break;
      default:
        // NUL would end the name the system sees (the answer would name a file that does not
        // exist), and the other control characters (C0, DEL, C1) make names no one can read or
        // type back: they go with the refused characters.
        if (c && (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F))) break;
        cleaned.append(name.substr(start, pos - start));
    }
  }
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return "edit";
  const auto dot = cleaned.rfind('.');
  const std::string_view stem = dot == std::string::npos || dot == 0
                                    ? std::string_view(cleaned)
                                    : std::string_view(cleaned).substr(0, dot);
  // Linux counts a name in bytes: a stem of many bytes per character would make every candidate
  // too long to create.
  return std::string(core::engine::cut_utf8(stem, kEditedStemBytes));
}

std::string edited_file_name(std::string_view stem, std::string_view ext, int n) {
  std::string out(stem);
  out += n <= 1 ? " (edited)" : " (edited " + std::to_string(n) + ")";
  out += '.';
  out += ext;
  return out;
}

BodyResult save_edited(Context&, const Args& args) {
  const std::string& data = args.text(0);
  const std::string_view ext = data.starts_with("data:image/png") ? "png" : "jpg";
  std::string_view payload = data;
  if (const auto comma = payload.rfind(','); comma != std::string_view::npos)
    payload.remove_prefix(comma + 1);
  payload = trim(payload);
  std::vector<std::uint8_t> bytes;
  if (!payload.empty()) {
    auto decoded = core::engine::base64_decode(payload, core::engine::Base64Variant::standard);
    if (!decoded) return std::unexpected(BodyError(std::move(decoded.error())));
    bytes = std::move(*decoded);
  }

  auto folder = edited_folder();
  if (!folder) return std::unexpected(BodyError(std::move(folder.error())));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return std::unexpected(BodyError(os_error(ec.value())));

  const std::string stem = edited_stem(args.text(1));
  // 1 is the plain "(edited)" name, then the numbered ones from 2.
  for (int n = 1; n <= kLastEditedNumber; ++n) {
    const fs::path candidate = *folder / edited_file_name(stem, ext, n);
    // Exclusive create: a name taken by a file, a folder or a link (even a dangling one) is
    // skipped, and a save running at the same moment cannot claim the same name.
    const int fd =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(BodyError(os_error(errno)));
    }
    if (auto done = write_all(fd, bytes); !done) {
      // A half-written copy would pass for a finished one in the Pictures folder.
      ::unlink(candidate.c_str());
      return std::unexpected(BodyError(std::move(done.error())));
    }
    return nlohmann::json(core::engine::path_to_text(candidate))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return std::unexpected(BodyError("every edited name for \"" + stem + "\" up to (edited " +
                                   std::to_string(kLastEditedNumber) + ") is taken"));
}

}  // namespace bc::desktop::commands
