// Runs the PAM check against pam_matrix through pam_wrapper. pam_wrapper must be preloaded, so
// each case re-runs this executable as a child with the preload and the case in its environment.
#include "platform/user_check.hpp"
#include "tests/skip.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace bc::platform {
namespace {

// The outcome test is skipped unless both libraries exist: the first is preloaded into the child,
// the second is named as the module in the generated service files.
constexpr const char* kWrapper = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
constexpr const char* kMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

// Gives the same answer to every prompt, however often PAM asks, so a run needs no terminal.
class ScriptedPrompter : public SecretPrompter {
 public:
  explicit ScriptedPrompter(std::optional<std::string> answer) : answer_(std::move(answer)) {}
  std::optional<std::string> ask(std::string_view, bool echo) override {
    ++asked;
    echoed = echo;
    return answer_;
  }
  void tell(std::string_view, bool) override {}
  int asked = 0;
  bool echoed = true;

 private:
  // No value stands for a cancelled prompt, as the SecretPrompter interface defines it.
  std::optional<std::string> answer_;
};

// The child side: runs one check as the environment describes and exits with its outcome.
TEST(PamChild, Run) {
  const char* answer = std::getenv("BC_PAM_ANSWER");
  // In an ordinary run of the whole suite the variable is unset and this case skips. The check
  // must come before answer is used, since answer is null then and cannot build a std::string.
  if (!std::getenv("BC_PAM_CHILD")) GTEST_SKIP() << "only runs as the child of the cases below";
  ScriptedPrompter prompter(std::string(answer) == "<cancel>" ? std::nullopt
                                                              : std::optional<std::string>(answer));
  auto result = verify_user(std::getenv("BC_PAM_SERVICE"), std::getenv("BC_PAM_USER"), prompter);
  // The exit status is the only thing the parent reads back, so each outcome gets its own code,
  // away from 0 and 1, which a normal gtest run returns.
  int code = 0;
  if (result) {
    code = *result ? 10 : 11;
  } else {
    code = result.error().kind == UserCheckError::Kind::unavailable ? 12 : 13;
  }
  // _exit skips the stdio cleanup, so buffered output would be lost without this flush.
  std::fflush(nullptr);
  ::_exit(code);
}

struct Case {
  const char* name;
  const char* service;
  const char* user;
  const char* answer;
  bool passdb_present;
  int expected;  // 10 verified, 11 refused, 12 unavailable, 13 failed
};

// Writes a password database and two service files, then runs one child process per case and
// compares its exit code with the expected outcome. For "wrong password", alice answers "guess",
// PAM refuses, verify_user gives false and the child exits with 11.
TEST(UserCheck, PamOutcomesMapToVerifiedRefusedUnavailableAndFailed) {
  if (!std::filesystem::exists(kWrapper) || !std::filesystem::exists(kMatrix)) {
    BC_SKIP_UNLESS_CI() << "pam_wrapper is not installed";
  }
  // mkdtemp replaces the X's in place, so it needs a writable string that stays alive through the
  // call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "bc-pam-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const auto services = dir / "services";
  std::filesystem::create_directory(services);
  const auto passdb = dir / "passdb";
  // bob knows his password but his account is not allowed this service.
  std::ofstream(passdb) << "alice:s3cret:brindlecove\nbob:pa55:elsewhere\n";
  // This path is never created: the service "nodb" exists, so the lookup passes, and the failure
  // comes from PAM itself (13, not 12).
  const auto missing_db = dir / "missing-passdb";
  for (const auto& [name, db] : {std::pair{"brindlecove", passdb}, std::pair{"nodb", missing_db}}) {
    std::ofstream(services / name)
        << "auth required " << kMatrix << " passdb=" << db.string() << "\n"
        << "account required " << kMatrix << " passdb=" << db.string() << "\n";
  }

  const Case cases[] = {
      {"right password", "brindlecove", "alice", "s3cret", true, 10},
      {"wrong password", "brindlecove", "alice", "guess", true, 11},
      {"cancelled prompt", "brindlecove", "alice", "<cancel>", true, 11},
      {"unknown user", "brindlecove", "mallory", "s3cret", true, 11},
      {"account not allowed", "brindlecove", "bob", "pa55", true, 11},
      {"no service file", "brindlecove-absent", "alice", "s3cret", true, 12},
      {"authentication data missing", "nodb", "alice", "s3cret", false, 13},
  };
  char self[4096];
  // readlink adds no terminator, so one byte is held back for the one written below.
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  for (const auto& c : cases) {
    // LD_PRELOAD is read when a program starts, so a fork alone is not enough and the child must
    // exec. Its setenv calls change only its own environment, which keeps the cases apart.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("LD_PRELOAD", kWrapper, 1);
      ::setenv("PAM_WRAPPER", "1", 1);
      ::setenv("PAM_WRAPPER_SERVICE_DIR", services.c_str(), 1);
      ::setenv("BC_PAM_CHILD", "1", 1);
      ::setenv("BC_PAM_SERVICE", c.service, 1);
      ::setenv("BC_PAM_USER", c.user, 1);
      ::setenv("BC_PAM_ANSWER", c.answer, 1);
      ::execl(self, self, "--gtest_filter=PamChild.Run", static_cast<char*>(nullptr));
      ::_exit(99);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code to compare. A failed exec ends with 99, which
    // matches no case.
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.expected) << c.name;
  }
  std::filesystem::remove_all(dir);
}

// Both names are turned down before the environment or the disk is looked at, so this test needs
// no wrapper. The last check needs a password database entry for the user running it.
TEST(UserCheck, ServiceFileLookupRefusesPathsInTheName) {
  EXPECT_EQ(pam_service_file(""), std::nullopt);
  EXPECT_EQ(pam_service_file("../etc/passwd"), std::nullopt);
  EXPECT_FALSE(current_user_name().empty());
}

}  // namespace
}  // namespace bc::platform
