/*
 * Runs a real HTTP server on a free loopback port and answers from one in-memory state that tests
 * can read and change. Each request passes through dispatch, which tries the control routes if
 * enabled, logs the request, applies the first matching fault and then calls the newest matching
 * route. One mutex guards the state, routes, faults and log; route handlers run with it held and
 * work on the state passed to them. Routes are installed before the server thread starts, and
 * stopping wakes delayed and stalled answers before joining it. A separate listener takes
 * connections and answers nothing.
 */
#include "tests/fake_service/fake_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <stdexcept>

namespace bc::tests {
namespace {

using nlohmann::json;

std::optional<std::string> bearer_token(const httplib::Request& req) {
  // Header lookup in the server library ignores case, so "Authorization" is found too. The "Bearer
  // " prefix itself must match exactly.
  const auto it = req.headers.find("authorization");
  if (it == req.headers.end()) return std::nullopt;
  constexpr std::string_view kPrefix = "Bearer ";
  if (it->second.rfind(kPrefix, 0) != 0) return std::nullopt;
  return it->second.substr(kPrefix.size());
}

// A missing or malformed body gives a discarded value instead of an exception. Handlers that need
// a body notice through is_object(), and those that don't can ignore it.
json parse_body(const std::string& body) {
  return json::parse(body, nullptr, /*allow_exceptions=*/false);
}

// The route patterns admit digits of any length, so an id beyond 64 bits throws here and dispatch
// turns that into a 400.
std::int64_t capture_id(const Call& call) { return std::stoll(call.captures[1].str()); }

}  // namespace

void answer_json(httplib::Response& res, int status, const json& value) {
  res.status = status;
  res.set_content(value.dump(), "application/json");
}

FakeService::FakeService() {
  // The built-in routes go in first. Because dispatch searches from the newest, the routes
  // installed after them, and those a test adds later, take precedence.
  add_builtin_routes();
  install_account_routes(*this);
  install_drop_routes(*this);
  const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res);
  };
  // The server library gets one catch-all per method, so matching, logging and the 404 answer all
  // happen in dispatch.
  server_.Get(".*", handle);
  server_.Post(".*", handle);
  server_.Put(".*", handle);
  server_.Patch(".*", handle);
  server_.Delete(".*", handle);
  // Binding happens before the thread starts, so the port is known by the time origin() can be
  // called.
  port_ = server_.bind_to_any_port("127.0.0.1");
  // The loop after this holds the constructor until the server is running, so a caller can connect
  // as soon as it has the object.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

FakeService::~FakeService() { stop(); }

// Ends pending answers first, then the server, then the thread. Without the two flags the join
// would wait out each delay in progress, and a stall with no time limit would never end. A second
// call, such as the destructor's after an explicit stop, finds nothing left to join.
void FakeService::stop() {
  {
    std::lock_guard lock(mutex_);
    // This flag ends the delays waiting on the condition variable; it is set under the lock so
    // that a waiter can't miss the change.
    stopping_ = true;
    // Stalled bodies are written outside the lock and poll this shared atomic instead.
    state_.stopping->store(true);
  }
  stop_changed_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::add_route(std::string method, std::string pattern, bool needs_token,
                            Handler handler) {
  std::lock_guard lock(mutex_);
  // The pattern is compiled once here and must later match the whole path, not a part of it.
  routes_.push_back({std::move(method), std::regex(pattern), needs_token, std::move(handler)});
}

// Each call makes a new token and leaves earlier ones valid, so one device can hold several.
std::string FakeService::issue_token(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  std::string token = "fake-token-" + std::to_string(++token_counter_);
  state_.tokens[token] = device_id;
  return token;
}

// Faults are tried in the order they were added, and the first whose method and path match is
// used.
void FakeService::inject(std::string method, std::string pattern, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back({std::move(method), std::regex(pattern), std::move(fault)});
}

void FakeService::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// The change runs with the lock held, so requests see the state either before it or after it, not
// halfway through.
void FakeService::with_state(const std::function<void(FakeState&)>& change) {
  std::lock_guard lock(mutex_);
  change(state_);
}

// Returns a snapshot that later requests don't alter. The stopping flag is the exception: it is a
// shared pointer, so the copy refers to the live one.
FakeState FakeService::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<LoggedRequest> FakeService::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Compares the path exactly, without the query string. Requests that got an injected fault are
// counted, but control requests are not, since they are answered before logging.
std::size_t FakeService::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : log_) n += (r.method == method && r.path == path) ? 1 : 0;
  return n;
}

void FakeService::enable_control_routes() {
  std::lock_guard lock(mutex_);
  control_routes_ = true;
}

// Returns false for paths outside /_fake/, which then go on to normal dispatch, and true once it
// has answered, even with a 404. Values of the wrong type throw, and dispatch reports them as 400.
bool FakeService::control(const httplib::Request& req, httplib::Response& res) {
  if (req.path.rfind("/_fake/", 0) != 0) return false;
  const json body = parse_body(req.body);
  if (req.method == "POST" && req.path == "/_fake/tokens" && body.contains("device_id")) {
    const std::string device = body["device_id"].get<std::string>();
    // This branch locks for itself and returns before the shared lock below is taken; joining the
    // chain below with this line kept would lock twice on one thread.
    std::lock_guard lock(mutex_);
    std::string token = "fake-token-" + std::to_string(++token_counter_);
    state_.tokens[token] = device;
    answer_json(res, 200, {{"token", token}});
    return true;
  }
  std::lock_guard lock(mutex_);
  if (req.method == "PUT" && req.path == "/_fake/features") {
    state_.features = body;
    res.status = 204;
  } else if (req.method == "PUT" && req.path == "/_fake/auto_accept" && body.is_object()) {
    state_.auto_accept_new_offers = body.value("on", false);
    res.status = 204;
  } else if (req.method == "PUT" && req.path == "/_fake/plan") {
    state_.plan = body;
    res.status = 204;
  } else if (req.method == "GET" && req.path == "/_fake/offers") {
    json list = json::array();
    for (const auto& [id, o] : state_.offers) {
      list.push_back({{"id", id},
                      {"from_device", o.from_device},
                      {"to_device", o.to_device},
                      {"to_account", o.to_account ? json(*o.to_account) : json(nullptr)},
                      {"request_id", o.request_id},
                      {"payload", o.payload},
                      {"status", o.status},
                      {"error", o.error ? json(*o.error) : json(nullptr)}});
    }
    answer_json(res, 200, list);
  } else if (req.method == "POST" && req.path == "/_fake/faults" && body.is_object()) {
    // Absent fields keep the fault narrow: it applies once, to a GET on any path. With just
    // delay_ms given, the request is held back and then answered by its usual route.
    Fault fault;
    if (body.contains("status")) fault.status = body["status"].get<int>();
    if (body.contains("body")) fault.body = body["body"].get<std::string>();
    fault.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
    fault.cut_body = body.value("cut_body", false);
    fault.times = body.value("times", 1);
    // A bad pattern throws while the entry is being built, so nothing is queued and the caller
    // gets a 400.
    faults_.push_back({body.value("method", "GET"), std::regex(body.value("path", ".*")), fault});
    res.status = 204;
  } else if (req.method == "GET" && req.path == "/_fake/accounts") {
    json list = json::array();
    for (const auto& [id, a] : state_.accounts) {
      json devices = json::array();
      for (const auto& d : a.devices) {
        devices.push_back(
            {{"device_id", d.device_id}, {"name", d.name}, {"created_at", d.created_at}});
      }
      list.push_back({{"account_id", id}, {"handle", a.handle}, {"devices", devices}});
    }
    answer_json(res, 200,
                {{"accounts", list},
                 {"enroll_codes", state_.enroll_codes},
                 {"wake_listeners", state_.wake_listeners}});
  } else if (req.method == "GET" && req.path == "/_fake/drops") {
    json list = json::array();
    for (const auto& [id, d] : state_.drops) {
      // Lists the drops of every device with their real sizes, whereas /v1/drops may show a size
      // set by a test.
      list.push_back(
          {{"id", id}, {"code", d.code}, {"filename", d.filename}, {"size", d.data.size()}});
    }
    answer_json(res, 200, list);
  } else if (req.method == "PUT" && req.path == "/_fake/weblink_status" && body.is_object()) {
    // at() throws when the member is missing, which leaves the state unchanged and gives a 400.
    state_.web_link_status = body.at("status").get<std::string>();
    // Existing links are updated along with the default for new ones, so a client already polling
    // a link sees the change.
    for (auto& [code, link] : state_.web_links) link.status = state_.web_link_status;
    res.status = 204;
  } else if (req.method == "GET" && req.path == "/_fake/log") {
    json list = json::array();
    for (const auto& r : log_) {
      json headers = json::object();
      // A JSON object holds one value per name, so of a header sent twice the last one visited
      // remains.
      for (const auto& [k, v] : r.headers) headers[k] = v;
      list.push_back({{"method", r.method},
                      {"path", r.path},
                      {"target", r.target},
                      {"headers", headers},
                      {"body", r.body}});
    }
    answer_json(res, 200, list);
  } else {
    answer_json(res, 404, {{"message", "no such control route"}});
  }
  return true;
}

void FakeService::dispatch(const httplib::Request& req, httplib::Response& res) {
  bool control_routes = false;
  {
    std::lock_guard lock(mutex_);
    // The flag is copied under a short lock that is released first, because control() takes the
    // same mutex.
    control_routes = control_routes_;
  }
  if (control_routes) {
    try {
      if (control(req, res)) return;
    } catch (const std::exception& e) {
      answer_json(res, 400, {{"message", e.what()}});
      return;
    }
  }
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    // Logging comes before the faults, so a request that is delayed, cut or failed still shows up.
    log_.push_back(
        {req.method, req.path, req.target, {req.headers.begin(), req.headers.end()}, req.body});
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (it->method != req.method || !std::regex_match(req.path, it->pattern)) continue;
      // The fault is copied because its entry may be erased on the next line and the answer is
      // built after the lock is gone.
      fault = it->fault;
      // With times 2 the first match leaves 1 and the second reaches 0 and removes the entry. A
      // times of 0 or less is not counted down, so that fault stays until cleared. The break that
      // follows keeps the erased iterator from being used.
      if (it->fault.times > 0 && --it->fault.times == 0) faults_.erase(it);
      break;
    }
  }
  if (fault && fault->delay.count() > 0) {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so other requests proceed during the delay, and stop() can end
    // it early.
    stop_changed_.wait_for(lock, fault->delay, [this] { return stopping_; });
  }
  // A fault that is nothing but a delay falls through here and gets the normal answer. Any other
  // is answered without reaching a route, so the state is untouched.
  if (fault && (fault->status || fault->body || fault->cut_body)) {
    res.status = fault->status.value_or(200);
    const std::string body = fault->body.value_or("");
    if (fault->cut_body) {
      // Announce more than is sent; returning false closes the connection mid-body.
      auto sent = std::make_shared<bool>(false);
      // A 10 byte body is announced as 74 bytes. The 64 extra make the answer incomplete even when
      // the body is empty.
      res.set_content_provider(body.size() + 64, "application/json",
                               [body, sent](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 if (!*sent && !body.empty()) sink.write(body.data(), body.size());
                                 *sent = true;
                                 return false;
                               });
    } else {
      res.set_content(body, "application/json");
    }
    return;
  }

  // Held through the handler call, so handlers run one at a time and may keep pointers into the
  // state until they return.
  std::lock_guard lock(mutex_);
  // The latest route for a path wins, so a test can replace a built-in answer with its own.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    const Route& route = *it;
    // The captures point into the request's path, so a Call must not outlive the request.
    std::smatch captures;
    if (route.method != req.method || !std::regex_match(req.path, captures, route.pattern)) {
      continue;
    }
    std::optional<std::string> device;
    // The device is looked up for open routes as well, where it may stay empty. An unknown token
    // counts the same as none.
    if (const auto token = bearer_token(req)) {
      if (const auto holder = state_.tokens.find(*token); holder != state_.tokens.end()) {
        device = holder->second;
      }
    }
    // This check is what lets handlers of token routes dereference call.device without testing it.
    if (route.needs_token && !device) {
      answer_json(res, 401, {{"message", "unauthorized"}});
      return;
    }
    const Call call{req, std::move(captures), std::move(device), parse_body(req.body)};
    // A handler may have set part of the answer before it throws, so the catch starts again from a
    // fresh response. Changes it had already made to the state stay.
    try {
      route.handler(state_, call, res);
    } catch (const std::exception& e) {
      // A body of the wrong shape (a member of another type, a missing one) is the client's fault.
      res = httplib::Response();
      answer_json(res, 400, {{"message", std::string("bad request: ") + e.what()}});
    }
    return;
  }
  // A known path asked for with another method ends here too, as a 404 and not a 405.
  answer_json(res, 404, {{"message", "no such route"}});
}

void FakeService::add_builtin_routes() {
  // Returns the offer named in the path, or answers 404 and returns null, in which case the caller
  // must leave the response alone. Handlers capture this lambda by copy because they outlive the
  // function.
  const auto offer_or_404 = [](FakeState& s, const Call& call,
                               httplib::Response& res) -> ParkedOffer* {
    const auto it = s.offers.find(capture_id(call));
    if (it == s.offers.end()) {
      answer_json(res, 404, {{"message", "no such offer"}});
      return nullptr;
    }
    return &it->second;
  };

  // These entries are pushed without the lock, which is fine only because the constructor calls
  // this before the server thread exists.
  routes_.push_back({"GET", std::regex("/v1/features"), false,
                     [](FakeState& s, const Call&, httplib::Response& res) {
                       answer_json(res, 200, s.features);
                     }});
  routes_.push_back(
      {"GET", std::regex("/v1/plan"), true,
       [](FakeState& s, const Call&, httplib::Response& res) { answer_json(res, 200, s.plan); }});
  routes_.push_back({"POST", std::regex("/v1/offers"), true,
                     [](FakeState& s, const Call& call, httplib::Response& res) {
                       const json& b = call.body;
                       // The payload may be any JSON value and is stored unread, so just its
                       // presence is checked.
                       if (!b.is_object() || !b.contains("payload") ||
                           !b["to_device"].is_string()) {
                         answer_json(res, 400, {{"message", "bad offer"}});
                         return;
                       }
                       ParkedOffer offer;
                       offer.id = s.next_offer_id++;
                       offer.from_device = *call.device;
                       offer.to_device = b["to_device"].get<std::string>();
                       if (b["to_account"].is_string())
                         offer.to_account = b["to_account"].get<std::string>();
                       if (b["request_id"].is_string())
                         offer.request_id = b["request_id"].get<std::string>();
                       offer.payload = b["payload"];
                       offer.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 900;
                       // The setting is copied when the offer is posted; switching it later
                       // affects new offers and not those already parked.
                       offer.auto_accept = s.auto_accept_new_offers;
                       // No wake is really sent. The answer says whether the target has registered
                       // for push, and without that the offer is still parked and answered with
                       // 200, plus a wake_error.
                       const bool listening = s.wake_listeners.count(offer.to_device) > 0;
                       s.offers[offer.id] = offer;
                       json answer = {{"id", offer.id}, {"wake_sent", listening}};
                       if (!listening) answer["wake_error"] = "no_route";
                       answer_json(res, 200, answer);
                     }});
  routes_.push_back({"GET", std::regex("/v1/offers/pending"), true,
                     [](FakeState& s, const Call& call, httplib::Response& res) {
                       json list = json::array();
                       for (const auto& [id, o] : s.offers) {
                         // An offer leaves this list as soon as a decision changes its status from
                         // "pending".
                         if (o.to_device != *call.device || o.status != "pending") continue;
                         list.push_back({{"id", id},
                                         {"from_device", o.from_device},
                                         {"expires_at", o.expires_at},
                                         {"auto_accept", o.auto_accept}});
                       }
                       answer_json(res, 200, list);
                     }});
  routes_.push_back({"GET", std::regex("/v1/offers/(-?[0-9]+)/status"), true,
                     [offer_or_404](FakeState& s, const Call& call, httplib::Response& res) {
                       ParkedOffer* o = offer_or_404(s, call, res);
                       if (o == nullptr) return;
                       json answer = {{"status", o->status}};
                       if (o->error) answer["error"] = *o->error;
                       answer_json(res, 200, answer);
                     }});
  routes_.push_back(
      {"POST", std::regex("/v1/offers/(-?[0-9]+)/decision"), true,
       [offer_or_404](FakeState& s, const Call& call, httplib::Response& res) {
         ParkedOffer* o = offer_or_404(s, call, res);
         if (o == nullptr) return;
         const json& b = call.body;
         // A missing body or a decision that isn't text becomes an empty string, which is not in
         // the table and so gets the 400 before anything changes.
         const std::string decision =
             b.is_object() && b["decision"].is_string() ? b["decision"].get<std::string>() : "";
         static const std::map<std::string, std::string> kStatus = {{"claim", "claimed"},
                                                                    {"accept", "accepted"},
                                                                    {"decline", "declined"},
                                                                    {"fail", "failed"}};
         const auto status = kStatus.find(decision);
         if (status == kStatus.end()) {
           answer_json(res, 400, {{"message", "bad decision"}});
           return;
         }
         // The current status is not consulted, so the latest decision wins: a claim followed by
         // an accept goes from "claimed" to "accepted".
         o->status = status->second;
         if (decision == "fail" && b["error"].is_string()) o->error = b["error"].get<std::string>();
         // The payload is handed over on a claim; the other decisions get a plain acknowledgement.
         if (decision == "claim") {
           answer_json(res, 200, {{"from_device", o->from_device}, {"payload", o->payload}});
         } else {
           answer_json(res, 200, {{"ok", true}});
         }
       }});
  routes_.push_back({"POST", std::regex("/v1/push/register"), true,
                     [](FakeState& s, const Call& call, httplib::Response& res) {
                       // From now on, offers to this device report wake_sent as true. Registering
                       // again changes nothing.
                       s.wake_listeners.insert(*call.device);
                       res.status = 204;
                     }});
}

// Listens without ever accepting. The kernel completes the handshake for queued connections, so a
// client connects and then waits for an answer that doesn't come, which exercises its timeouts.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // The calls run in this order and stop at the first failure, so a bad descriptor is not passed
  // on to bind.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor doesn't run when a constructor throws, so the socket has to be closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("the silent listener could not be set up");
  }
  // The port is stored in network byte order and must be converted before it goes into the URL.
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentListener::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace bc::tests
