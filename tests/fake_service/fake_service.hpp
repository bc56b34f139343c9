// A stand-in for the Brindlecove service in tests: real HTTP on 127.0.0.1 (port chosen by the
// system), state kept for the life of the object, a log of every request and injected faults.
//
// Routes are rows of one table (method, path pattern, handler); add_route appends rows, so later
// features extend the same fake without touching the dispatcher, and when two rows match a
// request the one added last answers (a test's own route replaces a built-in one). A handler sees
// the request, the path pattern's captures and the shared state under the fake's lock, and fills
// the response.
//
// Built-in routes: the features document and the plan (both settable), parked offers (park,
// status, pending list, claim and decisions), the desktop wake listener registration, phone
// enrolment, and the accounts, handles, invitations, contacts and contact requests of
// install_account_routes. A handler that meets a body of the wrong shape answers 400. Calls that
// need a token answer 401 {"message": "unauthorized"} unless "authorization: Bearer {t}" names a
// token issued by issue_token; the token ties the call to a device.
//
// Faults: inject(method, path pattern, fault) queues a fault that replaces (or delays) the next
// matching request's answer; queued faults are used in order, each for `times` requests. A fault
// may set the status, the body, a delay before answering (cut short when the fake stops, so a
// long delay stands for a service that never answers) and a cut body (the answer announces more
// bytes than it sends, then the connection closes).
//
// Thread: every member may be called from the test while requests are served; the server runs
// on threads of its own until stop() or destruction.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace bc::tests {

struct LoggedRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent, percent-encoding kept
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    const auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct Fault {
  std::optional<int> status{};
  std::optional<std::string> body{};  // sent as given (content type application/json)
  std::chrono::milliseconds delay{0};
  bool cut_body = false;
  int times = 1;  // requests this fault applies to; negative: every request from now on
};

struct ParkedOffer {
  std::int64_t id = 0;
  std::string from_device;
  std::string to_device;
  std::optional<std::string> to_account;
  std::string request_id;
  nlohmann::json payload;
  std::string status = "pending";
  std::optional<std::string> error;
  std::int64_t expires_at = 0;
  bool auto_accept = false;
};

struct FakeDevice {
  std::string device_id;
  std::string name;
  std::int64_t created_at = 0;
};

struct FakeAccount {
  std::string id;  // the account key, 64 lower-case hex
  std::string handle;
  std::vector<FakeDevice> devices;
};

struct FakeInvite {
  std::string account_id;
  std::string payload;  // without the "qzaccount1:" prefix
  std::string code;
  std::int64_t expires_at = 0;
  std::optional<FakeDevice> joined;
};

struct FakeContactRequest {
  std::int64_t id = 0;
  std::string from_account;
  std::string to_account;
  std::string status = "pending";  // pending, accepted, declined, blocked
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
};

// A receiving link opened by a device: uploads under its code become drops of that device.
struct FakeDropCode {
  std::string code;
  std::string device;
  std::string label;
  std::int64_t ttl_mins = 0;
  std::int64_t opened_at = 0;
  bool closed = false;
};

// How the next download of a drop's blob is answered instead of the normal way (the normal way:
// 200 with the whole body, or 206 from the asked position with its Content-Range).
struct BlobFault {
  enum class Kind {
    cut,           // the normal answer's head, then only `bytes` bytes of its body, then a close
    short_body,    // the normal answer with only `bytes` bytes of its body, announced honestly
    partial_from,  // 206 "bytes {bytes}-{last}/{total}" and the body from `bytes`, whatever was
                   // asked
    partial_bare,  // 206 without Content-Range and the whole body, whatever was asked
    replaced,      // 200 with `body` in place of the data (a proxy's error page), whatever was
                   // asked
    stall,         // the normal answer's head and `bytes` bytes of its body, then nothing more
                   // for `hold` (zero: until the fake stops), then a close
  };
  Kind kind = Kind::cut;
  std::uint64_t bytes = 0;
  std::string body{};
  std::chrono::milliseconds hold{0};
  // cut, stall and replaced: the answer announces no length and comes in chunks (a clean end of
  // the chunks for replaced, a close without one for cut and stall).
  bool chunked = false;
};

struct FakeDrop {
  std::int64_t id = 0;
  std::string code;
  std::string device;
  std::string filename;
  std::string data;
  std::int64_t created_at = 0;
  // The size the list reports instead of the data's (a size mismatch).
  std::optional<std::uint64_t> listed_size;
  std::vector<BlobFault> faults;  // used in order, one per download
};

struct FakeWebLink {
  std::string code;
  std::string device;
  std::string ticket;
  std::string filename;
  std::uint64_t size = 0;
  std::uint32_t ttl_days = 0;
  std::string status = "pending";
  // Answers the status query with this HTTP status instead (an error at the gateway).
  std::optional<int> http_status;
};

struct FakeState {
  std::map<std::string, std::string> tokens;  // token -> device id
  nlohmann::json features = nlohmann::json::object();
  nlohmann::json plan = {{"plan", "free"}};
  std::map<std::int64_t, ParkedOffer> offers;
  std::int64_t next_offer_id = 1;
  std::set<std::string> wake_listeners;  // device ids
  std::vector<std::string> removed_contacts;
  // Offers parked from now on are marked auto_accept, as the service marks them between
  // devices that may take each other's files without asking (PUT /_fake/auto_accept {"on"}).
  bool auto_accept_new_offers = false;
  // Phone enrolment: the code sent to each phone, when it was sent, and the devices verified.
  std::map<std::string, std::string> enroll_codes;
  std::map<std::string, std::int64_t> enroll_sent_at;
  std::map<std::string, std::set<std::string>> phone_devices;
  std::map<std::string, FakeAccount> accounts;  // by account id
  std::vector<FakeInvite> invites;
  std::map<std::int64_t, FakeContactRequest> contact_requests;
  std::int64_t next_request_id = 1;
  std::set<std::pair<std::string, std::string>> connections;  // both directions stored
  std::set<std::string> used_nonces;
  std::int64_t invite_counter = 0;
  // Receiving links, drops and browser links (fake_drops.cpp).
  std::map<std::string, FakeDropCode> drop_codes;
  std::map<std::int64_t, FakeDrop> drops;
  std::int64_t next_drop_id = 1;
  std::int64_t drop_code_counter = 0;
  std::map<std::string, FakeWebLink> web_links;
  std::int64_t web_link_counter = 0;
  // The status new browser links report (PUT /_fake/weblink_status {"status"} also sets it on
  // every existing link).
  std::string web_link_status = "pending";
  // The clock the account routes use (Unix seconds); tests may move it.
  std::int64_t (*now)() = nullptr;
  // Set when the fake stops, so that answers held open (a stalled blob) let go.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
};

struct Call {
  const httplib::Request& request;
  std::smatch captures;               // of the route's pattern on the decoded path
  std::optional<std::string> device;  // the device the bearer token belongs to
  nlohmann::json body;                // the request body when it is JSON, else null
};

class FakeService {
 public:
  using Handler = std::function<void(FakeState&, const Call&, httplib::Response&)>;

  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::string origin() const;
  void stop();

  // A route: `pattern` must match the whole decoded path. With `needs_token`, requests without
  // a known token are answered 401 before the handler runs.
  void add_route(std::string method, std::string pattern, bool needs_token, Handler handler);

  std::string issue_token(const std::string& device_id);

  // Routes under /_fake/ that let another process drive the fake (the executable turns them on):
  //   POST /_fake/tokens {"device_id"} -> {"token"}; PUT /_fake/features (the document);
  //   PUT /_fake/plan; PUT /_fake/auto_accept {"on"};
  //   GET /_fake/offers -> [{"id","from_device","to_device","status",...}];
  //   POST /_fake/faults {"method","path","status"?,"body"?,"delay_ms"?,"cut_body"?,"times"?};
  //   GET /_fake/log -> [{"method","path","target","headers","body"}];
  //   GET /_fake/accounts -> {"accounts": [AccountProfile], "enroll_codes": {phone: code},
  //     "wake_listeners": [device id]};
  //   GET /_fake/drops -> [{"id","code","filename","size"}] (what waits at the service);
  //   PUT /_fake/weblink_status {"status"} -> every browser link reports that status.
  // They need no token and are not logged.
  void enable_control_routes();
  void inject(std::string method, std::string pattern, Fault fault);
  void clear_faults();

  // Runs `change` on the state under the lock (set features, add or edit offers, ...).
  void with_state(const std::function<void(FakeState&)>& change);
  FakeState state() const;

  std::vector<LoggedRequest> log() const;
  std::size_t count(const std::string& method, const std::string& path) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    bool needs_token;
    Handler handler;
  };
  struct QueuedFault {
    std::string method;
    std::regex pattern;
    Fault fault;
  };

  void dispatch(const httplib::Request& req, httplib::Response& res);
  void add_builtin_routes();
  bool control(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<QueuedFault> faults_;
  FakeState state_;
  std::vector<LoggedRequest> log_;
  std::int64_t token_counter_ = 0;
  bool control_routes_ = false;
};

// The account, handle, invitation and contact routes (fake_accounts.cpp). Signed statements are
// checked as the service checks them: the body's keys in record order with the right types, both
// Ed25519 signatures over the statement, a fresh nonce and a time within ten minutes. A token may
// touch only its own account; every refusal is a 4xx with a "message".
void install_account_routes(FakeService& fake);

// Receiving links, drops and browser links (fake_drops.cpp):
//   POST /v1/dropcode {"label","ttl_mins"} -> {"code","url","expires_in"}; the url is this
//     fake's upload page "/d/{code}". DELETE /v1/dropcode/{code} closes it (404 when unknown).
//   POST /d/{code}: an upload, as a browser sends it, no token: a multipart form (each file part
//     one drop, named by its filename) or a raw body named by the query "name"; 201 {"ids"}; 404
//     for an unknown, closed or expired code.
//   GET /v1/drops: the device's drops [{"id","filename","size","created_at"}], oldest first.
//   GET /v1/drops/{id}/blob: the data, honouring "range: bytes={n}-" with 206 and
//     Content-Range, or a queued BlobFault. DELETE /v1/drops/{id} removes the drop.
//   POST /v1/weblink {"filename","size","ticket","ttl_days"} -> {"code","url"};
//     GET /v1/weblink/{code}/status (no token) -> {"status","size"}, or the link's http_status.
void install_drop_routes(FakeService& fake);

// A service that accepts connections and never answers: a TCP listener on 127.0.0.1 (port chosen
// by the system) that nobody accept()s from, so the system completes every handshake and then
// the request waits in the queue for good. Closed on destruction.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string origin() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Sends `json` as the answer body with status `status`.
void answer_json(httplib::Response& res, int status, const nlohmann::json& json);

}  // namespace bc::tests
