/*
 * Finds a free name in a folder by trying the name itself, then numbered forms up to
 * kLastNumberedName, and claims it by creating a file or directory or by moving a source there.
 * claim_first_free runs the search, and each public function hands it the step that takes the
 * name. Looking first is only a shortcut: the claim itself decides, and EEXIST from it sends the
 * search to the next number. unique_destination_path only looks and reserves nothing.
 */
#include "core/engine/unique_destination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/no_replace.hpp"

namespace bc::core::engine {

namespace {

// lstat does not follow links, so a dangling symbolic link counts as taken. A failed lookup of any
// kind counts as free, which leaves the claim to report the real error.
bool is_taken(const std::filesystem::path& candidate) {
  struct stat info {};
  return ::lstat(candidate.c_str(), &info) == 0;
}

EngineError no_free_name(std::string_view name) {
  return EngineError::formatted("no free name for \"{}\" in the destination folder", {name});
}

// Tries `claim` on each candidate in turn. `claim` gives 0 on success, EEXIST when the name is
// taken, or another errno, which ends the search.
template <class Claim>
Result<std::filesystem::path> claim_first_free(
    const std::filesystem::path& folder, std::string_view name, Claim claim,
    const std::function<bool(std::string_view)>& also_taken = {}) {
  for (int n = 1; n <= kLastNumberedName; ++n) {
    const std::string candidate_name = numbered_name(name, n);
    // Gets the bare name, not the path; an empty function skips the check.
    if (also_taken && also_taken(candidate_name)) continue;
    std::filesystem::path candidate = folder / candidate_name;
    if (is_taken(candidate)) continue;
    const int error = claim(candidate);
    if (error == 0) return candidate;
    // Trouble such as a missing permission or a full disk has nothing to do with the name, so
    // further numbers are not tried.
    if (error != EEXIST) return fail(EngineError::from_errno(error));
  }
  return fail(no_free_name(name));
}

}  // namespace

std::string numbered_name(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  const auto dot = name.rfind('.');
  // A leading dot starts no extension: ".profile" becomes ".profile (2)", while "a.tar.gz" becomes
  // "a.tar (2).gz".
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  std::string out(stem);
  out += " (";
  out += std::to_string(n);
  out += ')';
  out += extension;
  return out;
}

Result<std::filesystem::path> unique_destination_path(const std::filesystem::path& folder,
                                                      std::string_view name) {
  for (int n = 1; n <= kLastNumberedName; ++n) {
    std::filesystem::path candidate = folder / numbered_name(name, n);
    if (!is_taken(candidate)) return candidate;
  }
  return fail(no_free_name(name));
}

Result<std::filesystem::path> create_unique_file(const std::filesystem::path& folder,
                                                 std::string_view name,
                                                 const BeforeCreating& before) {
  return claim_first_free(folder, name, [&before](const std::filesystem::path& candidate) {
    // Runs ahead of the creation, and again for the next candidate when another process takes this
    // one first, so a path it was given may turn out not to be ours.
    if (before) before(candidate);
    const int fd =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // O_EXCL makes open fail with EEXIST on an existing name, even a link. The file stays behind
    // empty, as the claim on the name.
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  });
}

Result<std::filesystem::path> create_unique_directory(const std::filesystem::path& folder,
                                                      std::string_view name,
                                                      const BeforeCreating& before) {
  return claim_first_free(folder, name, [&before](const std::filesystem::path& candidate) {
    if (before) before(candidate);
    return ::mkdir(candidate.c_str(), 0755) == 0 ? 0 : errno;
  });
}

// Undoes a claim that got no content, and is true only when something was removed. rmdir itself
// refuses a directory that is not empty.
bool release_unfilled_claim(const std::filesystem::path& claimed) {
  struct stat st;
  if (::lstat(claimed.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return ::rmdir(claimed.c_str()) == 0;
  // The order matters: unlink is reached only for a regular file of size zero.
  return S_ISREG(st.st_mode) && st.st_size == 0 && ::unlink(claimed.c_str()) == 0;
}

Result<std::filesystem::path> move_to_unique_destination(
    const std::filesystem::path& source, const std::filesystem::path& folder, std::string_view name,
    const std::function<bool(std::string_view)>& also_taken) {
  return claim_first_free(
      folder, name,
      [&](const std::filesystem::path& candidate) {
        // The result is read as an errno: 0 ends the search, EEXIST moves on to the next number.
        return platform::move_no_replace(source, candidate);
      },
      also_taken);
}

}  // namespace bc::core::engine
