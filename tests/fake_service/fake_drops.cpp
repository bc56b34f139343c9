// The receiving links, drops and browser links of the fake service. Uploads come in as a browser
// sends them (a plain POST to the link's page); downloads honour a resumption range the way a
// gateway does, unless a test queued a fault for the drop.
#include <ctime>
#include <memory>
#include <thread>

#include "tests/fake_service/fake_service.hpp"

namespace bc::tests {
namespace {

using nlohmann::json;

// Uses the clock a test put in the state when there is one, so that expiry can be tested without
// waiting, and the system clock in Unix seconds otherwise.
std::int64_t drops_now(const FakeState& s) {
  return s.now ? s.now() : static_cast<std::int64_t>(std::time(nullptr));
}

void refuse_drop(httplib::Response& res, int status, const std::string& message) {
  answer_json(res, status, {{"message", message}});
}

// Links are built from the Host header the client sent, so they lead back to the address and port
// it already reached the fake on.
std::string host_origin(const httplib::Request& req) {
  return "http://" + req.get_header_value("Host");
}

// A link stops being open at the exact second its time runs out: opened at 1000 with ttl_mins 2,
// it takes uploads at 1119 and refuses them at 1120. A ttl of 0 is closed from the start.
bool code_open(const FakeState& s, const FakeDropCode& code) {
  return !code.closed && drops_now(s) < code.opened_at + code.ttl_mins * 60;
}

// The start of "bytes={n}-"; none for no range or another form.
std::optional<std::uint64_t> asked_from(const httplib::Request& req) {
  if (!req.has_header("Range")) return std::nullopt;
  const std::string value = req.get_header_value("Range");
  const std::string prefix = "bytes=";
  // The prefix test comes first, so back() is not reached for an empty value. "bytes=200-" gives
  // 200, while "bytes=0-99" ends in a digit and counts as no range, which serves the whole drop.
  if (value.rfind(prefix, 0) != 0 || value.back() != '-') return std::nullopt;
  try {
    return std::stoull(value.substr(prefix.size(), value.size() - prefix.size() - 1));
  } catch (const std::exception&) {
    // "bytes=-" leaves no digits and a huge number overflows; stoull throws for both, and the
    // request is then treated as one without a range.
    return std::nullopt;
  }
}

// The last position is inclusive, hence total - 1: from 200 of 500 gives "bytes 200-499/500". The
// zero check keeps the unsigned subtraction from wrapping round for an empty drop.
std::string content_range(std::uint64_t from, std::uint64_t total) {
  return "bytes " + std::to_string(from) + "-" + std::to_string(total == 0 ? 0 : total - 1) + "/" +
         std::to_string(total);
}

// Sends `body` after announcing it whole (or, chunked, announcing no length), but only its
// first `bytes` bytes, then closes.
void send_cut(httplib::Response& res, std::string body, std::uint64_t bytes, bool chunked) {
  // Must be read before the resize, because the gap between this length and the bytes sent is what
  // the client sees as a cut.
  const std::size_t announced = body.size();
  body.resize(std::min<std::size_t>(bytes, body.size()));
  // The flag is shared because the provider is copied into the response; all copies must agree on
  // whether the bytes have gone out.
  auto sent = std::make_shared<bool>(false);
  auto provide = [body, sent](std::size_t, httplib::DataSink& sink) {
    if (!*sent && !body.empty()) sink.write(body.data(), body.size());
    *sent = true;
    // Returning false makes the server library drop the connection, so the client gets fewer bytes
    // than announced or, when chunked, no closing chunk.
    return false;
  };
  if (chunked) {
    res.set_chunked_content_provider("application/octet-stream", provide);
    return;
  }
  // The provider with a length takes an extra argument, so this wrapper adapts the one shared with
  // the chunked case. With a 300 byte body and `bytes` 100, the client is told 300 and receives
  // 100.
  res.set_content_provider(
      announced, "application/octet-stream",
      [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
        return provide(offset, sink);
      });
}

// Sends `body` after announcing it whole: its first `bytes` bytes, then nothing for `hold` (the
// connection open and silent), then a close.
void send_stalled(httplib::Response& res, std::string body, std::uint64_t bytes,
                  std::chrono::milliseconds hold, std::shared_ptr<std::atomic<bool>> stopping,
                  bool chunked) {
  const std::size_t announced = body.size();
  body.resize(std::min<std::size_t>(bytes, body.size()));
  auto sent = std::make_shared<bool>(false);
  auto provide = [body, sent, hold, stopping](std::size_t, httplib::DataSink& sink) {
    if (*sent) return false;
    *sent = true;
    // A failed write means the client has gone, so there is no point in holding the connection.
    if (!body.empty() && !sink.write(body.data(), body.size())) return false;
    const auto until = std::chrono::steady_clock::now() + hold;
    // A hold of 0 has no deadline and lasts until the service stops. The flag is polled every 10
    // ms so that stop() can join the server thread without waiting out a long hold.
    while (!stopping->load() && (hold.count() == 0 || std::chrono::steady_clock::now() < until)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  if (chunked) {
    res.set_chunked_content_provider("application/octet-stream", provide);
    return;
  }
  res.set_content_provider(
      announced, "application/octet-stream",
      [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
        return provide(offset, sink);
      });
}

// Picks one answer for a blob request. It runs inside a route handler, under the service's lock,
// while the content providers run later when the response is written; they therefore own copies of
// the bytes and do not refer to the drop.
void serve_blob(FakeDrop& drop, const Call& call, httplib::Response& res,
                std::shared_ptr<std::atomic<bool>> stopping) {
  // The fake answers ranges itself; left in place, the server library would cut the body again.
  const_cast<httplib::Request&>(call.request).ranges.clear();
  const std::string& data = drop.data;
  const std::uint64_t total = data.size();
  const auto from = asked_from(call.request);

  // One queued fault is used up per request, in the order queued, and it is taken before the range
  // is checked, so a request that ends in 416 uses one up as well.
  std::optional<BlobFault> fault;
  if (!drop.faults.empty()) {
    fault = drop.faults.front();
    drop.faults.erase(drop.faults.begin());
  }
  if (fault && fault->kind == BlobFault::Kind::partial_from) {
    // This fault ignores the range the client asked for and starts at its own offset. The offset
    // is clamped to the size, since substr throws for a start past the end.
    const std::uint64_t start = std::min<std::uint64_t>(fault->bytes, total);
    res.status = 206;
    res.set_header("Content-Range", content_range(start, total));
    res.set_content(data.substr(start), "application/octet-stream");
    return;
  }
  // Answers 206 with the whole drop and no Content-Range, so the client is not told where the
  // bytes belong.
  if (fault && fault->kind == BlobFault::Kind::partial_bare) {
    res.status = 206;
    res.set_content(data, "application/octet-stream");
    return;
  }
  // Sends another page as a normal 200, even to a request with a range, to stand for something
  // other than the drop being served.
  if (fault && fault->kind == BlobFault::Kind::replaced) {
    res.status = 200;
    if (fault->chunked) {
      res.set_chunked_content_provider("text/html",
                                       [page = fault->body](std::size_t, httplib::DataSink& sink) {
                                         if (!page.empty()) sink.write(page.data(), page.size());
                                         // Unlike the cut and stalled bodies, this one ends
                                         // properly: done() writes the closing chunk, so the
                                         // client sees a complete response.
                                         sink.done();
                                         return true;
                                       });
      return;
    }
    res.set_content(fault->body, "text/html");
    return;
  }

  std::string body = data;
  res.status = 200;
  if (from) {
    // Resuming exactly at the end is refused too: with 500 bytes, "bytes=500-" gets 416 and
    // "bytes=499-" gets the last byte. An empty drop refuses any range.
    if (*from >= total) {
      refuse_drop(res, 416, "range not satisfiable");
      return;
    }
    res.status = 206;
    res.set_header("Content-Range", content_range(*from, total));
    // From here on the body is just the remainder, so the faults below count their bytes from the
    // resumption point. Resuming at 200 with a cut of 100 delivers bytes 200 to 299.
    body = data.substr(*from);
  }
  if (fault && fault->kind == BlobFault::Kind::cut) {
    send_cut(res, std::move(body), fault->bytes, fault->chunked);
    return;
  }
  if (fault && fault->kind == BlobFault::Kind::stall) {
    send_stalled(res, std::move(body), fault->bytes, fault->hold, std::move(stopping),
                 fault->chunked);
    return;
  }
  // The shortened body is announced with its own shorter length, so the transfer itself looks
  // complete; the mismatch shows only against the listed size or the Content-Range.
  if (fault && fault->kind == BlobFault::Kind::short_body) {
    body.resize(std::min<std::size_t>(fault->bytes, body.size()));
  }
  res.set_content(body, "application/octet-stream");
}

// Finds the drop named in the path for the calling device, or answers 404 and returns null. A drop
// of another device gets the same answer as a missing one. The route must require a token, because
// the device is dereferenced unchecked, and an id too large for stoll throws and becomes a 400 in
// dispatch.
FakeDrop* own_drop(FakeState& s, const Call& call, httplib::Response& res) {
  const auto it = s.drops.find(std::stoll(call.captures[1].str()));
  if (it == s.drops.end() || it->second.device != *call.device) {
    refuse_drop(res, 404, "no such drop");
    return nullptr;
  }
  return &it->second;
}

}  // namespace

void install_drop_routes(FakeService& fake) {
  fake.add_route(
      "POST", "/v1/dropcode", true, [](FakeState& s, const Call& call, httplib::Response& res) {
        const json& b = call.body;
        if (!b.is_object() || !b["label"].is_string() || !b["ttl_mins"].is_number_integer()) {
          refuse_drop(res, 400, "bad receiving link request");
          return;
        }
        FakeDropCode code;
        // Codes come from a counter, so they are unique and predictable within one service: after
        // "dc4" comes "dc5".
        code.code = "dc" + std::to_string(++s.drop_code_counter);
        code.device = *call.device;
        code.label = b["label"].get<std::string>();
        code.ttl_mins = b["ttl_mins"].get<std::int64_t>();
        code.opened_at = drops_now(s);
        const std::string url = host_origin(call.request) + "/d/" + code.code;
        // The request gives minutes but the answer gives seconds: ttl_mins 10 is answered as
        // expires_in 600.
        const std::int64_t expires_in = code.ttl_mins * 60;
        s.drop_codes[code.code] = code;
        answer_json(res, 200, {{"code", code.code}, {"url", url}, {"expires_in", expires_in}});
      });
  fake.add_route("DELETE", "/v1/dropcode/(.*)", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   const auto it = s.drop_codes.find(call.captures[1].str());
                   if (it == s.drop_codes.end() || it->second.device != *call.device) {
                     refuse_drop(res, 404, "no such receiving link");
                     return;
                   }
                   // The entry is marked and kept, so closing the same link twice gives 204 both
                   // times, while uploads to it get 404.
                   it->second.closed = true;
                   res.status = 204;
                 });
  // The sender needs no token: knowing the code is enough, and the drop goes to the device that
  // opened the link.
  fake.add_route("POST", "/d/([^/]+)", false,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   const auto it = s.drop_codes.find(call.captures[1].str());
                   if (it == s.drop_codes.end() || !code_open(s, it->second)) {
                     refuse_drop(res, 404, "this receiving link is closed");
                     return;
                   }
                   const auto add = [&](std::string name, std::string data) {
                     FakeDrop drop;
                     drop.id = s.next_drop_id++;
                     drop.code = it->second.code;
                     drop.device = it->second.device;
                     drop.filename = std::move(name);
                     drop.data = std::move(data);
                     drop.created_at = drops_now(s);
                     s.drops[drop.id] = drop;
                     return drop.id;
                   };
                   json ids = json::array();
                   if (call.request.is_multipart_form_data()) {
                     for (const auto& [field, file] : call.request.files) {
                       // Parts without a filename are plain form fields and are skipped. A form
                       // with no files still gets 201, with an empty id list.
                       if (!file.filename.empty()) ids.push_back(add(file.filename, file.content));
                     }
                   } else {
                     // A body that is not a form becomes one drop as it stands, named by the
                     // "name" parameter, or with an empty name when that is absent.
                     ids.push_back(add(call.request.get_param_value("name"), call.request.body));
                   }
                   answer_json(res, 201, {{"ids", ids}});
                 });
  fake.add_route("GET", "/v1/drops", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   json list = json::array();
                   for (const auto& [id, d] : s.drops) {
                     if (d.device != *call.device) continue;
                     list.push_back({{"id", id},
                                     {"filename", d.filename},
                                     {"size", d.listed_size.value_or(d.data.size())},
                                     {"created_at", d.created_at}});
                   }
                   answer_json(res, 200, list);
                 });
  fake.add_route("GET", "/v1/drops/(-?[0-9]+)/blob", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   if (FakeDrop* drop = own_drop(s, call, res))
                     serve_blob(*drop, call, res, s.stopping);
                 });
  fake.add_route("DELETE", "/v1/drops/(-?[0-9]+)", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   if (FakeDrop* drop = own_drop(s, call, res)) {
                     // The pointer from own_drop dies with the entry, so nothing may use it after
                     // this.
                     s.drops.erase(drop->id);
                     res.status = 204;
                   }
                 });

  fake.add_route("POST", "/v1/weblink", true,
                 [](FakeState& s, const Call& call, httplib::Response& res) {
                   const json& b = call.body;
                   // The unsigned checks reject negative numbers and fractions such as 7.5 before
                   // the conversions below.
                   if (!b.is_object() || !b["ticket"].is_string() || !b["filename"].is_string() ||
                       !b["size"].is_number_unsigned() || !b["ttl_days"].is_number_unsigned()) {
                     refuse_drop(res, 400, "bad browser link request");
                     return;
                   }
                   FakeWebLink link;
                   link.code = "wl" + std::to_string(++s.web_link_counter);
                   link.device = *call.device;
                   link.ticket = b["ticket"].get<std::string>();
                   link.filename = b["filename"].get<std::string>();
                   link.size = b["size"].get<std::uint64_t>();
                   link.ttl_days = b["ttl_days"].get<std::uint32_t>();
                   // A new link starts with the status currently set for the whole service, and
                   // keeps its own copy from then on.
                   link.status = s.web_link_status;
                   const std::string url = host_origin(call.request) + "/w/" + link.code;
                   s.web_links[link.code] = link;
                   answer_json(res, 200, {{"code", link.code}, {"url", url}});
                 });
  fake.add_route(
      "GET", "/v1/weblink/([^/]*)/status", false,
      [](FakeState& s, const Call& call, httplib::Response& res) {
        const auto it = s.web_links.find(call.captures[1].str());
        if (it == s.web_links.end()) {
          refuse_drop(res, 404, "no such link");
          return;
        }
        // A status set on the link by a test replaces the normal answer with that HTTP error.
        if (it->second.http_status) {
          refuse_drop(res, *it->second.http_status, "the gateway failed");
          return;
        }
        answer_json(res, 200, {{"status", it->second.status}, {"size", it->second.size}});
      });
}

}  // namespace bc::tests
