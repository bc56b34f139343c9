#include "platform/free_space.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

namespace bc::platform {
namespace {

TEST(FreeSpace, MatchesStatvfsAndReportsMissingPaths) {
  const auto tmp = std::filesystem::temp_directory_path();
  auto space = free_space(tmp);
  ASSERT_TRUE(space.has_value());
  struct statvfs st {};
  ASSERT_EQ(::statvfs(tmp.c_str(), &st), 0);
  const std::uint64_t expected = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  // Other writers may change the figure between the two calls; a wide margin keeps that out.
  EXPECT_NEAR(static_cast<double>(*space), static_cast<double>(expected), 64.0 * 1024 * 1024);

  auto missing = free_space(tmp / "no-such-folder-for-bc" / "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace bc::platform
