// The archive reader: libzip for the central directory and the entry data; every path below the
// output folder is reached one component at a time through descriptors that never follow links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "core/engine/unicode.hpp"
#include "core/fm/fm_ops.hpp"
#include "core/fm/zip_archive.hpp"

namespace bc::core::fm {

using engine::EngineError;
using engine::fail;
using engine::Result;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidPath = "Invalid file path";
constexpr std::string_view kInvalidLinkTarget = "Invalid symlink target path";
constexpr std::string_view kInvalidBase = "Invalid base path";
constexpr std::string_view kPasswordRequired = "Password required to decrypt file";
constexpr std::string_view kInvalidUtf8Target = "Invalid UTF-8 as symlink target";
constexpr std::size_t kMaxLinkTarget = 4096;

std::unexpected<EngineError> invalid(std::string_view why) {
  return fail(format_zip_error(ZipErrorKind::invalid, why));
}
std::unexpected<EngineError> io_error() { return fail(format_zip_error(ZipErrorKind::io)); }

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<std::string> split_components(std::string_view s) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : s) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(std::move(cur));
  return parts;
}

bool has_drive_prefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// The entry's path below the base as parts, or none when it is not safe.
std::optional<std::vector<std::string>> safe_parts(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  if (has_drive_prefix(name)) return std::nullopt;
  std::vector<std::string> out;
  for (auto& component : split_components(name)) {
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (out.empty()) return std::nullopt;
      out.pop_back();
      continue;
    }
    out.push_back(std::move(component));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) s.push_back('/');
    s += parts[i];
  }
  return s;
}

// A link target's components as the kernel reads them when it follows the link: '/' is the only
// separator, so a backslash or a colon is part of a name.
std::vector<std::string> split_link_target(std::string_view target) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = target.find('/', start);
    parts.emplace_back(target.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Where a link target leads from the folder `from` (parts below the base), lexically and as the
// kernel resolves it; none when it is absolute (a leading '/') or climbs above the base. `walked`
// receives every folder the walk passes through.
std::optional<std::vector<std::string>> resolve_target(std::vector<std::string> from,
                                                       std::string_view target,
                                                       std::vector<std::string>* walked) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  const auto parts = split_link_target(target);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& component = parts[i];
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (from.empty()) return std::nullopt;
      if (walked) walked->push_back(join(from, from.size()));
      from.pop_back();
      continue;
    }
    from.push_back(component);
    if (walked && i + 1 < parts.size()) walked->push_back(join(from, from.size()));
  }
  return from;
}

std::string read_link_at(int dirfd, const std::string& name) {
  std::vector<char> buf(kMaxLinkTarget + 1);
  const ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

std::string reader_error_text(int code, const std::string& description) {
  switch (code) {
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
    case ZIP_ER_OPEN:
    case ZIP_ER_MEMORY:
      return format_zip_error(ZipErrorKind::io);
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
      return format_zip_error(ZipErrorKind::unsupported, description);
    case ZIP_ER_NOENT:
      return format_zip_error(ZipErrorKind::file_not_found);
    case ZIP_ER_WRONGPASSWD:
      return format_zip_error(ZipErrorKind::invalid_password);
    default:
      return format_zip_error(ZipErrorKind::invalid, description);
  }
}

std::string output_folder_name(const fs::path& archive) {
  const std::string name = engine::path_to_text(archive.filename());
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

class Extractor {
 public:
  Extractor(zip_t* za, Fd base) : za_(za), base_(std::move(base)) {}

  Result<void> entry(zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, index, ZIP_FL_ENC_STRICT, &st) != 0) return io_error();
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return fail(format_zip_error(ZipErrorKind::unsupported, kPasswordRequired));
    }
    const char* raw = zip_get_name(za_, index, ZIP_FL_ENC_STRICT);
    if (!raw) return io_error();
    const std::string_view name = raw;
    auto parts = safe_parts(name);
    if (!parts) return invalid(kInvalidPath);

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    bool is_link = false;
    if (zip_file_get_external_attributes(za_, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      is_link = ((attributes >> 16) & 0xA000u) == 0xA000u;
    }
    const bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (parts->empty()) {
      if (is_folder && !is_link) return {};  // "./" names the base itself
      return invalid(kInvalidPath);
    }
    if (!is_link && !is_folder && st.valid & ZIP_STAT_COMP_METHOD &&
        st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return fail(format_zip_error(ZipErrorKind::unsupported, "Compression method not supported"));
    }

    auto parent = walk_down(*parts);
    if (!parent) return fail(std::move(parent.error()));
    const std::string& last = parts->back();
    const std::string rel = join(*parts, parts->size());

    if (is_link) return make_link(index, parent->fd, *parts, last, rel);

    struct stat existing {};
    const bool exists = ::fstatat(parent->fd, last.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(existing.st_mode)) return invalid(kInvalidBase);
    if (is_folder) {
      if (::mkdirat(parent->fd, last.c_str(), 0755) != 0 &&
          !(errno == EEXIST && exists && S_ISDIR(existing.st_mode))) {
        return io_error();
      }
      return {};
    }
    return write_file(index, parent->fd, last);
  }

 private:
  // Opens (creating where missing) every folder above the entry; refuses links on the way.
  Result<Fd> walk_down(const std::vector<std::string>& parts) {
    Fd dir(::dup(base_.fd));
    if (dir.fd < 0) return io_error();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const std::string& component = parts[i];
      struct stat st {};
      if (::fstatat(dir.fd, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || ::mkdirat(dir.fd, component.c_str(), 0755) != 0) return io_error();
      } else if (S_ISLNK(st.st_mode)) {
        std::vector<std::string> from(parts.begin(), parts.begin() + static_cast<long>(i));
        const bool escapes = !resolve_target(from, read_link_at(dir.fd, component), nullptr);
        return invalid(escapes ? kInvalidLinkTarget : kInvalidBase);
      }
      Fd next(::openat(dir.fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.fd < 0) return io_error();
      dir = std::move(next);
    }
    return dir;
  }

  Result<void> make_link(zip_uint64_t index, int dirfd, const std::vector<std::string>& parts,
                         const std::string& last, const std::string& rel) {
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za_, index, 0));
    if (!file) return io_error();
    std::string target;
    char buf[4096];
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
      if (n < 0) return io_error();
      if (n == 0) break;
      target.append(buf, static_cast<std::size_t>(n));
      if (target.size() > kMaxLinkTarget) return io_error();
    }
    if (!engine::is_valid_utf8(target)) return invalid(kInvalidUtf8Target);
    // A link may only lead to a place inside the output folder, and never through another link
    // of this archive (whose own target could lead elsewhere).
    std::vector<std::string> walked;
    const std::vector<std::string> from(parts.begin(), parts.end() - 1);
    if (target.find('\0') != std::string::npos || !resolve_target(from, target, &walked)) {
      return invalid(kInvalidPath);
    }
    for (const auto& w : walked) {
      if (links_.contains(w)) return invalid(kInvalidPath);
    }
    if (walked_.contains(rel)) return invalid(kInvalidPath);
    if (::symlinkat(target.c_str(), dirfd, last.c_str()) != 0) return io_error();
    links_.insert(rel);
    walked_.insert(walked.begin(), walked.end());
    return {};
  }

  Result<void> write_file(zip_uint64_t index, int dirfd, const std::string& last) {
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za_, index, 0));
    if (!file) return io_error();
    // An earlier entry of the same path is replaced; a link there was refused above, and
    // O_NOFOLLOW keeps it so should one appear meanwhile.
    Fd out(
        ::openat(dirfd, last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) return io_error();
    if (!buffer_) buffer_.reset(new char[kBuffer]);
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buffer_.get(), kBuffer);
      if (n < 0) return io_error();  // damaged data, CRC-32 mismatch
      if (n == 0) break;
      for (zip_int64_t done = 0; done < n;) {
        const ssize_t w = ::write(out.fd, buffer_.get() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return io_error();
        done += w;
      }
    }
    if (::close(std::exchange(out.fd, -1)) != 0) return io_error();
    return {};
  }

  static constexpr std::size_t kBuffer = 1 << 20;
  zip_t* za_;
  Fd base_;
  std::unique_ptr<char[]> buffer_;
  std::set<std::string> links_;   // link entries made so far (paths below the base)
  std::set<std::string> walked_;  // folders that link targets pass through
};

}  // namespace

Result<std::string> extract_zip_archive(const fs::path& archive, const fs::path& dest_dir) {
  if (archive.native().find('\0') != std::string::npos ||
      dest_dir.native().find('\0') != std::string::npos) {
    return fail(std::string("a path or name holds a NUL character"));
  }
  // Opened ourselves, without waiting for a pipe's writer, for the system's own error text and to
  // refuse what is no file before anything reads it; libzip then reads this same descriptor, so
  // nothing put in the archive's place since can make it wait.
  Fd opened(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (opened.fd < 0) return fail(EngineError::from_errno(errno));
  struct stat st {};
  if (::fstat(opened.fd, &st) != 0) return fail(EngineError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return fail(EngineError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return fail(
        EngineError::formatted(kNeitherFileNorFolder, {engine::path_to_text(archive.filename())}));
  }
  int code = 0;
  // zip_fdopen closes the descriptor once it has the archive, and leaves it open when it fails.
  std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(opened.fd, 0, &code));
  if (za) opened.fd = -1;
  if (!za) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string description = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(reader_error_text(code, description));
  }

  // The output folder is created exclusively: nothing is ever extracted into an existing one.
  const std::string folder_name = output_folder_name(archive);
  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  fs::path chosen;
  bool made = false;
  for (int n = 1; n <= 9999 && !made; ++n) {
    const std::string candidate =
        n == 1 ? folder_name : folder_name + " (" + std::to_string(n) + ")";
    chosen = dest_dir / engine::path_from_text(candidate);
    if (::mkdir(chosen.c_str(), 0755) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return io_error();
    }
  }
  if (!made) return fail(std::string("no free folder name for \"" + folder_name + "\""));
  Fd base(::open(chosen.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (base.fd < 0) return io_error();

  Extractor extractor(za.get(), std::move(base));
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto done = extractor.entry(static_cast<zip_uint64_t>(i)); !done) {
      return fail(std::move(done.error()));
    }
  }
  return engine::path_to_text(chosen);
}

}  // namespace bc::core::fm
