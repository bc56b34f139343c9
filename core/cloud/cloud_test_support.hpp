// Test-only: a fixture with a private data directory, the fake service on loopback and
// BRINDLECOVE_SERVER pointing at it, all restored when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/engine/settings.hpp"
#include "core/testing/loopback_service.hpp"
#include "core/testing/test_keys.hpp"
#include "tests/fake_service/fake_service.hpp"

namespace bc::core::cloud::testing {

class CloudTest : public ::testing::Test {
 protected:
  core::testing::TempDir dir_;
  core::testing::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  bc::tests::FakeService fake_;
  core::testing::ScopedEnv server_{"BRINDLECOVE_SERVER", fake_.origin()};

  // Issues a token for `device` at the fake and stores it as `cloud_token`.
  std::string enroll(const std::string& device = "device-self") {
    std::string token = fake_.issue_token(device);
    EXPECT_TRUE(engine::set_setting("cloud_token", token).has_value());
    return token;
  }
  // Queues a canned answer for the next request of `method` on `path`.
  void answer_once(const std::string& method, const std::string& path, int status,
                   std::string body) {
    fake_.inject(method, path, bc::tests::Fault{.status = status, .body = std::move(body)});
  }
  // An origin on loopback where nothing listens.
  static std::string closed_origin() {
    bc::tests::FakeService gone;
    std::string origin = gone.origin();
    gone.stop();
    return origin;
  }
};

}  // namespace bc::core::cloud::testing
