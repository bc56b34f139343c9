// Browser-link creation and status against the fake service over real HTTP.
#include "core/cloud/browser_links.hpp"

#include <gtest/gtest.h>

#include "core/cloud/cloud_test_support.hpp"

namespace bc::core::cloud {
namespace {

using testing::CloudTest;

// Adds nothing to the shared fixture; it only gives these tests their own suite name.
class BrowserLinksTest : public CloudTest {};

TEST_F(BrowserLinksTest, CreationSendsTheSortedBodyWithTheToken) {
  enroll();
  auto link = create_browser_link("T", "a.pdf", 7, 10);
  ASSERT_TRUE(link.has_value()) << link.error().full_text();
  EXPECT_EQ(link->code, "wl1");
  EXPECT_EQ(link->url, fake_.origin() + "/w/wl1");
  // The last logged request is the creation just made, so the body is checked as the service
  // received it.
  const auto sent = fake_.log().back();
  EXPECT_EQ(
      sent.body,
      "{\n  \"filename\": \"a.pdf\",\n  \"size\": 10,\n  \"ticket\": \"T\",\n  \"ttl_days\": 7\n}");
  EXPECT_TRUE(sent.header("authorization")->starts_with("Bearer "));

  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string code_or_error;
    std::string url;
  };
  // A number as url and an empty body both still succeed, with empty texts. A refusal shows the
  // service's message if it sent one, and otherwise a general text with the HTTP status.
  for (const auto& c : std::vector<Case>{
           {200, R"({"code": "ab12", "url": 5})", true, "ab12", ""},
           {200, "", true, "", ""},
           {402, R"({"message": "upgrade to share by link"})", false, "upgrade to share by link",
            ""},
           {500, "<html>", false, "the server refused the request (HTTP 500)", ""},
       }) {
    answer_once("POST", "/v1/weblink", c.status, c.body);
    auto made = create_browser_link("T", "a.pdf", 0, 0);
    ASSERT_EQ(made.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(made->code, c.code_or_error);
      EXPECT_EQ(made->url, c.url);
    } else {
      EXPECT_EQ(made.error().full_text(), c.code_or_error);
    }
  }
}

TEST_F(BrowserLinksTest, CreationWithoutTokenOrServiceFailsWithItsTexts) {
  auto none = create_browser_link("T", "a", 7, 1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().full_text(), "finish Brindlecove setup before creating a browser link");
  // An empty log shows that the missing token was noticed before anything was sent. This half must
  // run before enroll() stores one.
  EXPECT_TRUE(fake_.log().empty());

  enroll();
  // Overrides the fixture's server address for the rest of this test. As a local it is destroyed
  // before the fixture's own setting, so the two are undone in reverse order.
  core::testing::ScopedEnv gone("BRINDLECOVE_SERVER", closed_origin());
  auto unreachable = create_browser_link("T", "a", 7, 1);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message(), "could not reach the gateway");
  // The message is the fixed text; the transport's reason is kept among the causes.
  EXPECT_FALSE(unreachable.error().causes().empty());
}

TEST_F(BrowserLinksTest, StatusReadsTheAnswerWithoutAToken) {
  enroll();
  // The link must exist at the fake before its state is changed, and the size given here is the
  // one the status reports below.
  ASSERT_TRUE(create_browser_link("T", "a.pdf", 7, 1048576).has_value());
  fake_.with_state([](bc::tests::FakeState& s) { s.web_links["wl1"].status = "ready"; });
  auto ready = browser_link_status("wl1");
  ASSERT_TRUE(ready.has_value()) << ready.error().full_text();
  EXPECT_EQ(ready->status, "ready");
  EXPECT_EQ(ready->size, 1048576u);
  // A token is stored by now, so its absence from the request shows that the status call leaves it
  // out.
  EXPECT_FALSE(fake_.log().back().header("authorization").has_value());

  struct Case {
    int status;
    std::string body;
    std::optional<std::string> state;  // none: a failure with `error`
    std::optional<std::uint64_t> size;
    std::string error;
  };
  // Members of the wrong type still give a success. The 404 row's own message is dropped for the
  // fixed text, unlike on creation.
  for (const auto& c : std::vector<Case>{
           {200, R"({"status": "pending", "size": -1})", "pending", std::nullopt, ""},
           {200, "{}", "", std::nullopt, ""},
           {200, R"({"status": 3, "size": 2.5})", "", std::nullopt, ""},
           {404, R"({"message": "no such link"})", std::nullopt, std::nullopt,
            "could not check the gateway"},
           {200, "not json", std::nullopt, std::nullopt, "the answer was not valid JSON"},
       }) {
    answer_once("GET", "/v1/weblink/wl1/status", c.status, c.body);
    auto status = browser_link_status("wl1");
    ASSERT_EQ(status.has_value(), c.state.has_value()) << c.body;
    if (c.state) {
      EXPECT_EQ(status->status, *c.state);
      EXPECT_EQ(status->size, c.size);
    } else {
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

TEST_F(BrowserLinksTest, TheCodeStaysOneSegmentOfThePath) {
  auto status = browser_link_status("a/../b?x#y");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "could not check the gateway");
  // The slashes, '?' and '#' are encoded, so they cannot split the path or begin a query or
  // fragment. The dots inside the longer code stay as they are.
  EXPECT_EQ(fake_.log().back().target, "/v1/weblink/a%2F..%2Fb%3Fx%23y/status");
  (void)browser_link_status("..");
  // A code of just two dots would mean the parent folder in a path, so here the dots are encoded
  // as well.
  EXPECT_EQ(fake_.log().back().target, "/v1/weblink/%2E%2E/status");
}

}  // namespace
}  // namespace bc::core::cloud
