/*
 * Tests that the fake answers, logs and injects faults as its header promises, through real HTTP
 * calls. The in-process tests each build their own FakeService, so tokens, offers and faults from
 * one cannot reach another; they point an httplib client at its origin and compare the answers or
 * the log. The last test starts the executable in a child process instead, learns its port from
 * the line it prints, drives it through the /_fake/ routes and ends it by closing its input pipe.
 */
#include "tests/fake_service/fake_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace bc::tests {
namespace {

using nlohmann::json;

httplib::Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }

TEST(FakeServiceTest, LogsEveryRequestAsSent) {
  FakeService fake;
  httplib::Client client(fake.origin());
  const std::string body = "{\n  \"x\": 1\n}";
  // %2F is an encoded slash: the log's path shows it decoded and without the query, while target
  // keeps both as sent. No route matches, so this also shows that a request answered 404 is still
  // logged.
  auto res = client.Post("/v1/nothing%2Fhere?q=1", {{"x-probe", "yes"}}, body,
                         "application/json; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  const auto log = fake.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v1/nothing/here");
  EXPECT_EQ(log[0].target, "/v1/nothing%2Fhere?q=1");
  EXPECT_EQ(log[0].header("x-probe"), "yes");
  EXPECT_EQ(log[0].header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(log[0].body, body);
}

TEST(FakeServiceTest, TokensTieCallsToDevices) {
  FakeService fake;
  httplib::Client client(fake.origin());
  const auto a = fake.issue_token("device-a");
  const auto b = fake.issue_token("device-b");
  EXPECT_NE(a, b);
  auto denied = client.Get("/v1/offers/pending");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(json::parse(denied->body), json({{"message", "unauthorized"}}));
  auto unknown = client.Get("/v1/offers/pending", bearer("made-up"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 401);

  // A parks for B; only B sees it pending, and the offer carries A as its sender.
  const json park = {{"payload", {{"name", "x"}}},
                     {"request_id", "r1"},
                     {"to_account", nullptr},
                     {"to_device", "device-b"}};
  auto parked = client.Post("/v1/offers", bearer(a), park.dump(), "application/json");
  ASSERT_TRUE(parked);
  ASSERT_EQ(parked->status, 200);
  EXPECT_EQ(json::parse(parked->body)["wake_error"], "no_route");  // B has no listener
  EXPECT_EQ(json::parse(client.Get("/v1/offers/pending", bearer(a))->body), json::array());
  const auto pending = json::parse(client.Get("/v1/offers/pending", bearer(b))->body);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["from_device"], "device-a");
  EXPECT_EQ(pending[0]["auto_accept"], false);
}

TEST(FakeServiceTest, OfferStatusFollowsTheDecisions) {
  FakeService fake;
  httplib::Client client(fake.origin());
  const auto a = fake.issue_token("device-a");
  const auto b = fake.issue_token("device-b");
  // A listener registered by B makes the park report a sent wake.
  ASSERT_EQ(client.Post("/v1/push/register", bearer(b), "{}", "application/json")->status, 204);
  const json park = {{"payload", {{"name", "x"}}},
                     {"request_id", "r"},
                     {"to_account", "acc"},
                     {"to_device", "device-b"}};
  const auto parked =
      json::parse(client.Post("/v1/offers", bearer(a), park.dump(), "application/json")->body);
  EXPECT_EQ(parked["wake_sent"], true);
  const std::string base = "/v1/offers/" + std::to_string(parked["id"].get<std::int64_t>());
  // Asks the service afresh on each call, so the same lambda shows the offer's state after every
  // decision below.
  const auto status = [&] { return json::parse(client.Get(base + "/status", bearer(a))->body); };
  EXPECT_EQ(status()["status"], "pending");
  // The claim's answer is what hands the payload to the receiver; the same call moves the offer
  // from pending to claimed.
  const auto claim = json::parse(
      client.Post(base + "/decision", bearer(b), R"({"decision":"claim"})", "application/json")
          ->body);
  EXPECT_EQ(claim, json({{"from_device", "device-a"}, {"payload", {{"name", "x"}}}}));
  EXPECT_EQ(status()["status"], "claimed");
  client.Post(base + "/decision", bearer(b), R"({"decision":"fail","error":"disk full"})",
              "application/json");
  EXPECT_EQ(status(), json({{"error", "disk full"}, {"status", "failed"}}));
  // Offer ids start at 1 and this fake has parked one offer, so 99 is unknown.
  EXPECT_EQ(client.Get("/v1/offers/99/status", bearer(a))->status, 404);
}

TEST(FakeServiceTest, FaultsReplaceAnswersInOrder) {
  FakeService fake;
  fake.with_state([](FakeState& s) { s.features = {{"wake_delivery", true}}; });
  fake.inject("GET", "/v1/features", Fault{.status = 503, .body = "down", .times = 2});
  fake.inject("GET", "/v1/features", Fault{.status = 500, .body = "<html>"});
  httplib::Client client(fake.origin());
  std::vector<std::pair<int, std::string>> seen;
  for (int i = 0; i < 4; ++i) {
    auto res = client.Get("/v1/features");
    ASSERT_TRUE(res);
    seen.emplace_back(res->status, res->body);
  }
  // The first fault covers requests 1 and 2, the second, with the default of one use, covers
  // request 3, and request 4 reaches the route itself. The last body has no spaces because the
  // JSON is written in compact form.
  const std::vector<std::pair<int, std::string>> expected = {
      {503, "down"}, {503, "down"}, {500, "<html>"}, {200, R"({"wake_delivery":true})"}};
  EXPECT_EQ(seen, expected);
}

TEST(FakeServiceTest, CutBodyAndDelay) {
  FakeService fake;
  fake.inject("GET", "/v1/features", Fault{.body = R"({"wake_delivery":true})", .cut_body = true});
  httplib::Client client(fake.origin());
  auto cut = client.Get("/v1/features");
  // A cut answer may surface as a failed call or as a shorter body, and either passes. The result
  // is tested first so that a failed one is not dereferenced.
  EXPECT_FALSE(cut && cut->body == R"({"wake_delivery":true})");

  fake.inject("GET", "/v1/features", Fault{.delay = std::chrono::milliseconds(300)});
  client.set_read_timeout(0, 50'000);  // 50 ms
  EXPECT_FALSE(client.Get("/v1/features"));
  client.set_read_timeout(5, 0);
  // The 5 second limit is far above the 300 ms delay, so this call gets its answer whether or not
  // the delay applies to it.
  auto late = client.Get("/v1/features");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);  // a delay alone keeps the route's own answer
}

TEST(FakeServiceTest, RoutesCanBeAdded) {
  FakeService fake;
  fake.add_route("GET", "/v1/handles/([^/]+)", false,
                 [](FakeState&, const Call& call, httplib::Response& res) {
                   // Capture 0 is the whole matched path; capture 1 is the first group, here
                   // "ann".
                   answer_json(res, 200, {{"handle", call.captures[1].str()}});
                 });
  httplib::Client client(fake.origin());
  auto res = client.Get("/v1/handles/ann");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json({{"handle", "ann"}}));
}

// The executable: another process drives it through the control routes and ends it by closing
// its standard input.
TEST(FakeServiceProcessTest, ServesUntilStdinCloses) {
  int to_child[2];
  int from_child[2];
  // Close-on-exec matters: if the child kept the write end of its own input pipe, it would never
  // see end of input and the final wait would hang. The dup2 copies do not inherit the flag, so
  // descriptors 0 and 1 survive the exec.
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // If exec fails, _exit ends the child at once, so it cannot go on running the parent's tests.
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execl(BC_FAKE_SERVICE_EXE, BC_FAKE_SERVICE_EXE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE* out = ::fdopen(from_child[0], "r");
  ASSERT_NE(out, nullptr);
  char line[256] = {};
  // Blocks until the child prints its line, which it does only once it has an origin to report, so
  // no sleep or retry is needed. A child that dies first gives end of file and a null here.
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  std::string text(line);
  ASSERT_EQ(text.rfind("listening http://127.0.0.1:", 0), 0u) << text;
  const std::string origin = text.substr(10, text.size() - 11);

  httplib::Client client(origin);
  auto issued = client.Post("/_fake/tokens", R"({"device_id":"dev-x"})", "application/json");
  ASSERT_TRUE(issued);
  const std::string token = json::parse(issued->body)["token"].get<std::string>();
  ASSERT_EQ(client.Put("/_fake/features", R"({"wake_delivery":true})", "application/json")->status,
            204);
  // Without "times" the fault serves one request, hence 418 and then 200 below.
  ASSERT_EQ(client
                .Post("/_fake/faults", R"({"method":"GET","path":"/v1/plan","status":418})",
                      "application/json")
                ->status,
            204);
  EXPECT_EQ(client.Get("/v1/features")->body, R"({"wake_delivery":true})");
  EXPECT_EQ(client.Get("/v1/plan", bearer(token))->status, 418);
  EXPECT_EQ(client.Get("/v1/plan", bearer(token))->status, 200);
  const auto log = json::parse(client.Get("/_fake/log")->body);
  ASSERT_EQ(log.size(), 3u);  // control calls are not logged
  // Entry 0 is the features call, so entry 1 is the plan call answered by the fault: faulted
  // requests are logged too.
  EXPECT_EQ(log[1]["headers"]["authorization"], "Bearer " + token);

  ::close(to_child[1]);
  // With the write end closed, the child's getline fails, its loop ends, and it stops the fake and
  // returns 0.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Also closes from_child[0], which the stream took over from fdopen.
  std::fclose(out);
}

}  // namespace
}  // namespace bc::tests
