/*
 * Starts real programs and checks what they leave behind or which error comes back, then compares
 * file URIs with fixed texts.
 */
#include "platform/launcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace bc::platform {
namespace {

TEST(Launcher, StartsAProgramFromAnArgumentVectorWithoutAShell) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bc-launch-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  // The name holds shell syntax; it must reach the program as one plain argument.
  const auto target = dir / "a b;$(touch injected)'\"";
  ASSERT_TRUE(launch_detached({"touch", target.string()}).has_value());
  // The launch returns at exec, not when touch ends, so the file is polled for up to 200 × 10 ms =
  // 2 s.
  for (int i = 0; i < 200 && !std::filesystem::exists(target); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(target));
  // A shell would have run the touch in the inherited current folder, hence the check there as
  // well as in `dir`.
  EXPECT_FALSE(std::filesystem::exists("injected"));
  EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
  std::filesystem::remove_all(dir);
}

TEST(Launcher, AMissingProgramIsReportedAsTheExecError) {
  auto result = launch_detached({"brindlecove-no-such-program-here"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  // An empty vector is refused before any fork.
  EXPECT_FALSE(launch_detached({}).has_value());
}

}  // namespace
}  // namespace bc::platform

namespace bc::platform {
namespace {

TEST(Launcher, FileUrisEscapeEverythingButPlainPathCharacters) {
  EXPECT_EQ(file_uri("/home/me/a b/-x;$(y).pdf"), "file:///home/me/a%20b/-x%3B%24%28y%29.pdf");
  // Escaping works on bytes, so the two UTF-8 bytes of é become two escapes.
  EXPECT_EQ(file_uri("/tmp/caf\xc3\xa9,1#2?3"), "file:///tmp/caf%C3%A9%2C1%232%3F3");
}

}  // namespace
}  // namespace bc::platform
