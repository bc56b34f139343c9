/*
 * Tests the HTTP client against a fake service that offers routes, injected faults and a request
 * log. Some tests go through fetch_plan, which shows base URL, token handling and answer mapping
 * working together; others build a ServiceRequest and call send_request directly to control its
 * fields. Tests that use fetch_plan call enroll or store a token themselves before the first call.
 * The last test needs no service and checks percent_encode_segment from a table.
 */
#include "core/cloud/service_client.hpp"

#include <gtest/gtest.h>

#include "core/cloud/cloud_test_support.hpp"
#include "core/cloud/features.hpp"

namespace bc::core::cloud {
namespace {

using testing::CloudTest;

class ServiceClientTest : public CloudTest {};

TEST_F(ServiceClientTest, BaseUrlComesFromTheEnvironmentUnchanged) {
  EXPECT_EQ(server_base_url(), fake_.origin());
  {
    // The origin now ends in a slash and the path begins with one, so nothing in between may merge
    // the two.
    core::testing::ScopedEnv slash("BRINDLECOVE_SERVER", fake_.origin() + "/");
    EXPECT_EQ(server_base_url(), fake_.origin() + "/");
    enroll();
    (void)fetch_plan();  // the fake has no route for "//v1/plan"
    // A count of one also shows that enroll itself sends nothing to the fake.
    ASSERT_EQ(fake_.log().size(), 1u);
    EXPECT_EQ(fake_.log()[0].target, "//v1/plan");  // the double slash goes out as it is
  }
  {
    // An empty value makes URLs that begin with "/v1/": every request fails in transport.
    core::testing::ScopedEnv empty("BRINDLECOVE_SERVER", "");
    EXPECT_EQ(server_base_url(), "");
    auto plan = fetch_plan();
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), "could not reach the server");
    EXPECT_FALSE(plan.error().causes().empty());
  }
  {
    core::testing::ScopedEnv invalid("BRINDLECOVE_SERVER", "http://\xff");
    EXPECT_EQ(server_base_url().rfind("https://", 0), 0u);
  }
  ::unsetenv("BRINDLECOVE_SERVER");
  const std::string builtin = server_base_url();
  EXPECT_EQ(builtin.rfind("https://", 0), 0u);
  // Paths are appended with their own leading slash, so the origin must not end in one.
  EXPECT_NE(builtin.back(), '/');
}

TEST_F(ServiceClientTest, AnswersMapToValuesOrRefusals) {
  struct Case {
    int status;
    std::string body;
    std::optional<engine::Json> value;  // none: a refusal with `message`
    std::string message;
  };
  // Statuses 200 to 299 succeed even when the body reads as null. The 302 row is a refusal
  // although it is no error status, and it still takes its text from "message".
  const std::vector<Case> cases = {
      {200, "", engine::Json(nullptr), ""},
      {200, "{\"a\":1}", engine::Json{{"a", 1}}, ""},
      {204, "", engine::Json(nullptr), ""},
      {200, "{\"a\":1} x", engine::Json(nullptr), ""},  // text after the value
      {200, "{\"a\":1,\"a\":2}", engine::Json{{"a", 2}}, ""},
      {299, "[1]", engine::Json::array({1}), ""},
      {404, "{\"message\":\"no such offer\"}", std::nullopt, "no such offer"},
      {400, "{\"message\":\"\"}", std::nullopt, ""},
      {500, "<html>oops</html>", std::nullopt, "the server refused the request (HTTP 500)"},
      {403, "{\"message\":7}", std::nullopt, "the server refused the request (HTTP 403)"},
      {401, "", std::nullopt, "the server refused the request (HTTP 401)"},
      {302, "{\"message\":\"moved\"}", std::nullopt, "moved"},
  };
  enroll();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer_once("GET", "/v1/plan", c.status, c.body);
    auto value = fetch_plan();
    if (c.value) {
      ASSERT_TRUE(value.has_value()) << value.error().full_text();
      EXPECT_EQ(*value, *c.value);
    } else {
      ASSERT_FALSE(value.has_value());
      // Comparing the full text, not just the message, also shows that a refusal carries no cause.
      EXPECT_EQ(value.error().full_text(), c.message);
    }
  }
}

TEST_F(ServiceClientTest, OversizedBodiesReadAsNull) {
  enroll();
  // 11 MiB plus two quotes is 11,534,338 bytes, above the limit of 10,485,760. The body is valid
  // JSON, so only its size can turn it into null.
  std::string big = "\"" + std::string(11 * 1024 * 1024, 'x') + "\"";
  answer_once("GET", "/v1/plan", 200, big);
  auto value = fetch_plan();
  ASSERT_TRUE(value.has_value());
  EXPECT_TRUE(value->is_null());
  // Exactly at the limit the value is kept.
  std::string limit = "\"" + std::string(kAnswerLimit - 2, 'y') + "\"";
  answer_once("GET", "/v1/plan", 200, limit);
  value = fetch_plan();
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(value->is_string());
  EXPECT_EQ(value->get_ref<const std::string&>().size(), kAnswerLimit - 2);
  // Over the limit with an error status: the refusal cannot use the body.
  answer_once("GET", "/v1/plan", 500, "{\"message\":\"" + std::string(kAnswerLimit, 'z') + "\"}");
  value = fetch_plan();
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().full_text(), "the server refused the request (HTTP 500)");
}

TEST_F(ServiceClientTest, RequestsCarryOnlyTheirOwnHeadersAndPrettyBodies) {
  auto request = api_post(fake_.origin() + "/v1/echo");
  // An empty string is still a present token, unlike an unset optional, so the header must go out.
  request.token = "";
  // The keys are given as b, a to show that the body text sorts them.
  request.json_body = json_request_body(engine::Json{{"b", 1}, {"a", "x"}});
  auto answer = send_request(request, "could not reach the Brindlecove server");
  ASSERT_TRUE(answer.has_value()) << answer.error().full_text();
  const auto log = fake_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, "{\n  \"a\": \"x\",\n  \"b\": 1\n}");
  // An empty token is still sent (the fake's header parser trims the trailing blank).
  EXPECT_EQ(log[0].header("authorization").value_or("").rfind("Bearer", 0), 0u);
  EXPECT_EQ(log[0].header("content-type"), "application/json; charset=utf-8");
  EXPECT_FALSE(log[0].header("user-agent").has_value());

  auto get = api_request("GET", fake_.origin() + "/v1/features");
  ASSERT_TRUE(send_request(get, "x").has_value());
  const auto second = fake_.log().at(1);
  EXPECT_FALSE(second.header("authorization").has_value());
  EXPECT_FALSE(second.header("content-type").has_value());
  EXPECT_TRUE(second.body.empty());
}

TEST_F(ServiceClientTest, RedirectsAreAnswersAndFailureCallsFailOnErrorStatus) {
  // The target really exists, so a followed redirect would succeed and be counted instead of
  // failing unnoticed.
  fake_.add_route("GET", "/v1/elsewhere", false,
                  [](bc::tests::FakeState&, const bc::tests::Call&, httplib::Response& res) {
                    res.status = 200;
                  });
  fake_.add_route("GET", "/v1/moved", false,
                  [this](bc::tests::FakeState&, const bc::tests::Call&, httplib::Response& res) {
                    res.status = 302;
                    res.set_header("location", fake_.origin() + "/v1/elsewhere");
                  });
  auto moved = send_request(api_request("GET", fake_.origin() + "/v1/moved"), "x");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(fake_.count("GET", "/v1/elsewhere"), 0u);

  // The fake has no route for this path and answers 404, which a request marked as failure must
  // report as a transport error.
  auto strict = api_request("GET", fake_.origin() + "/v1/nothing");
  strict.error_status = ErrorStatus::failure;
  auto failed = send_request(strict, "could not reach the gateway");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "could not reach the gateway");
  ASSERT_EQ(failed.error().causes().size(), 1u);
  // The wording around the number is libcurl's, so only the status is looked for.
  EXPECT_NE(failed.error().causes()[0].find("404"), std::string::npos);
}

TEST_F(ServiceClientTest, TransportFailuresNameTheOperationAndNeverTheToken) {
  const std::string token = "tok-very-secret-987";
  // arrange runs just before its own request, so an injected fault meets the case it was written
  // for.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string url;
    std::optional<std::chrono::milliseconds> timeout;
  };
  const std::vector<Case> cases = {
      {"closed port", [] {}, closed_origin() + "/v1/plan", std::nullopt},
      {"malformed url", [] {}, "/v1/plan", std::nullopt},
      {"cut body",
       [this] {
         // The answer begins normally and then breaks off, so the bytes already received must not
         // count as an answer.
         fake_.inject("GET", "/v1/plan", bc::tests::Fault{.body = "{\"plan\":", .cut_body = true});
       },
       fake_.origin() + "/v1/plan", std::nullopt},
      {"time-out",
       [this] {
         // The request's own limit of 100 ms runs out well before the 800 ms delay.
         fake_.inject("GET", "/v1/plan", bc::tests::Fault{.delay = std::chrono::milliseconds(800)});
       },
       fake_.origin() + "/v1/plan", std::chrono::milliseconds(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The token is put in the URL as well as in the header, so a description that quoted the URL
    // would be caught too.
    auto request = api_request("GET", c.url + "?token=" + token);
    request.token = token;
    request.timeout = c.timeout;
    auto answer = send_request(request, "could not reach the server");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), "could not reach the server");
    EXPECT_EQ(answer.error().causes().size(), 1u);
    // Searches for a prefix of the token, so a shortened copy is found as well.
    EXPECT_EQ(answer.error().diagnostic_text().find("tok-very-secret"), std::string::npos)
        << answer.error().diagnostic_text();
  }
}

TEST_F(ServiceClientTest, ATokenWithALineBreakIsNeverSent) {
  // Covers a full line break followed by another header, a lone line feed, and a carriage return
  // at the very end, since either character alone must block the request.
  for (const std::string token : {"abc\r\nx-injected: 1", "abc\nx", "abc\r"}) {
    ASSERT_TRUE(engine::set_setting("cloud_token", token).has_value());
    auto plan = fetch_plan();
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().full_text(),
              "could not reach the server: the stored token cannot be sent in a header");
  }
  // Checked after all three tokens: each request must fail before a connection is used.
  EXPECT_TRUE(fake_.log().empty());
}

// Dots are encoded only when they make up the whole segment, so "a..b" stays. A literal percent
// sign becomes %25, and the two bytes of a non-ASCII letter are escaped one by one.
TEST(PercentEncodeTest, KeepsUnreservedBytesOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"42", "42"},
      {"-5", "-5"},
      {"AbC-x_y.z~", "AbC-x_y.z~"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a..b", "a..b"},
      {"x?y#z", "x%3Fy%23z"},
      {"sp ace%", "sp%20ace%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_segment(in), out) << in;
}

}  // namespace
}  // namespace bc::core::cloud
