/*
 * Exercises remove_server_contact against a loopback HTTP service that logs what arrives, so the
 * returned result and the traffic are both asserted. The fixture points APPDATA and
 * BRINDLECOVE_SERVER at a temporary directory and the loopback origin, then stores a token; a test
 * scripts an answer where it needs one, makes the call and compares the log. Between them the
 * tests pin the shape of the DELETE, the mapping of status and body to a result, and the refusals
 * that must leave the log empty.
 */
#include "core/cloud/server_contacts.hpp"

#include <gtest/gtest.h>

#include "core/engine/settings.hpp"
#include "core/testing/loopback_service.hpp"
#include "core/testing/test_keys.hpp"

namespace bc::core::cloud {
namespace {

using core::testing::key_base32;
using core::testing::key_hex;

constexpr std::string_view kToken = "tok-secret-123";

// Member order matters: dir_ must exist before appdata_ takes its path, and service_ before
// server_ takes its origin. Destruction runs in reverse, so each override goes before the thing it
// names.
class ServerContactsTest : public ::testing::Test {
 protected:
  core::testing::TempDir dir_;
  core::testing::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  core::testing::LoopbackService service_;
  core::testing::ScopedEnv server_{"BRINDLECOVE_SERVER", service_.origin()};

  // A failed ASSERT here keeps the test body from running without its token.
  void SetUp() override { ASSERT_TRUE(engine::set_setting("cloud_token", kToken).has_value()); }
};

TEST_F(ServerContactsTest, SendsOneDeleteWithTheCanonicalIdAndTheToken) {
  service_.answer([](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  // Base32 in lower case goes out as 64 lower-case hex digits.
  auto removed = remove_server_contact(key_base32(1));
  ASSERT_TRUE(removed.has_value()) << removed.error().full_text();
  const auto log = service_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "DELETE");
  EXPECT_EQ(log[0].path, "/v1/contacts/" + key_hex(1));
  // Asserted rather than expected, because the next line dereferences the iterator that find
  // returns.
  ASSERT_EQ(log[0].headers.count("authorization"), 1u);
  EXPECT_EQ(log[0].headers.find("authorization")->second, "Bearer " + std::string(kToken));
  EXPECT_EQ(log[0].headers.count("user-agent"), 0u);  // no user agent of our own
  EXPECT_EQ(log[0].headers.count("content-type"), 0u);
  EXPECT_TRUE(log[0].body.empty());
}

TEST_F(ServerContactsTest, MapsAnswersToResultsAndNeverFollowsRedirects) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> message;  // none: success
  };
  // The status alone decides success, so an unreadable body at 200 still passes. For a refusal, an
  // empty "message" string counts as text, while a number or a top-level array falls back to the
  // generic message.
  const std::vector<Case> cases = {
      {200, "", std::nullopt},
      {200, "not json", std::nullopt},
      {299, "{\"ok\":true}", std::nullopt},
      {404, "{\"message\":\"no such contact\"}", "no such contact"},
      {400, "{\"message\":\"\"}", ""},
      {500, "<html>oops</html>", "the server refused the request (HTTP 500)"},
      {403, "{\"message\":7}", "the server refused the request (HTTP 403)"},
      {409, "[\"message\"]", "the server refused the request (HTTP 409)"},
      {302, "", "the server refused the request (HTTP 302)"},
  };
  for (const auto& c : cases) {
    // Capturing c by reference holds because the call blocks until its answer is in, and the next
    // round installs a new handler.
    service_.answer([&c](const httplib::Request& req, httplib::Response& res) {
      if (req.method != "DELETE") return;  // a followed redirect would land here
      res.status = c.status;
      if (c.status == 302) res.set_header("Location", "/v1/elsewhere");
      res.set_content(c.body, "application/json");
    });
    // The log grows across cases, so each one is measured as a difference; a followed 302 would
    // add two entries.
    const std::size_t before = service_.log().size();
    auto removed = remove_server_contact(key_hex(2));
    EXPECT_EQ(service_.log().size(), before + 1) << c.status;
    if (!c.message) {
      EXPECT_TRUE(removed.has_value()) << c.status;
    } else {
      ASSERT_FALSE(removed.has_value()) << c.status;
      EXPECT_EQ(removed.error().message(), *c.message);
      EXPECT_EQ(removed.error().full_text().find(kToken), std::string::npos);
    }
  }
}

TEST_F(ServerContactsTest, RefusesBeforeSendingAnything) {
  std::string upper = key_hex(1);
  // std::toupper needs a value in unsigned char range, hence the inner cast.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto bad = remove_server_contact(upper);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "bad account ID");
  EXPECT_EQ(bad.error().causes().front(), "invalid hexadecimal device id");
  EXPECT_FALSE(remove_server_contact(" " + key_hex(1)).has_value());  // not trimmed

  // Without a token: the id is still checked first, then nothing is sent.
  {
    // A second, empty settings directory hides the token that SetUp stored.
    core::testing::TempDir fresh;
    core::testing::ScopedEnv appdata("APPDATA", fresh.path().string());
    auto no_token = remove_server_contact(key_hex(1));
    ASSERT_FALSE(no_token.has_value());
    EXPECT_EQ(no_token.error().message(), "create or join an account first");
    // Both checks would fail here, so the ID message proves which one runs first.
    EXPECT_EQ(remove_server_contact("nope").error().message(), "bad account ID");
  }
  EXPECT_TRUE(service_.log().empty());
}

TEST_F(ServerContactsTest, TokenWithALineBreakIsNeverSent) {
  ASSERT_TRUE(engine::set_setting("cloud_token", "tok\r\nx-injected: 1").has_value());
  auto removed = remove_server_contact(key_hex(3));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "could not reach the Brindlecove server");
  // The cause may say that the token cannot be sent, but must not quote it.
  EXPECT_EQ(removed.error().full_text().find("injected"), std::string::npos);
  EXPECT_TRUE(service_.log().empty());
}

TEST_F(ServerContactsTest, UnreachableServiceIsATransportFailureWithoutTheToken) {
  service_.stop();
  auto removed = remove_server_contact(key_hex(3));
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "could not reach the Brindlecove server");
  // The cause is libcurl's own wording, so only its presence is checked.
  EXPECT_FALSE(removed.error().causes().empty());
  EXPECT_EQ(removed.error().full_text().find(kToken), std::string::npos);

  // An empty base URL cannot be sent either.
  core::testing::ScopedEnv empty("BRINDLECOVE_SERVER", "");
  // An empty value counts as set and does not fall back to the built-in origin, which leaves a URL
  // without a host.
  EXPECT_EQ(server_base_url(), "");
  auto no_url = remove_server_contact(key_hex(3));
  ASSERT_FALSE(no_url.has_value());
  EXPECT_EQ(no_url.error().message(), "could not reach the Brindlecove server");
}

}  // namespace
}  // namespace bc::core::cloud
