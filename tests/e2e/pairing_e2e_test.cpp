// Pairing and name exchange between real device processes on loopback: a code shown on one
// device and scanned on another makes both record each other as own devices; a rename travels
// with the next profile sync; the showing side bounds silent and oversized requesters.
#include <string>

#include "tests/e2e/device_process.hpp"

namespace bc::tests::e2e {
namespace {

class PairingE2eTest : public DeviceTest {
 protected:
  static std::string id_of(DeviceProcess& device) {
    return ok_result(device.call("device_id"))["device_id"].get<std::string>();
  }
  static json devices_of(DeviceProcess& device) { return ok_result(device.call("my_devices")); }
  // The one own device of `device`, checked to be `peer` under `name`.
  static void expect_only_device(DeviceProcess& device, const std::string& peer_id,
                                 const std::string& name) {
    const json list = devices_of(device);
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["canonical_id"], peer_id);
    EXPECT_EQ(list[0]["name"], name);
    EXPECT_EQ(list[0]["kind"], "device");
    // The peer's own address code is kept when it named the device the connection proved.
    EXPECT_TRUE(list[0]["device_id"].get<std::string>().starts_with("qzaddr")) << list.dump();
  }
};

TEST_F(PairingE2eTest, ScanningAShownCodeMakesBothDevicesTrustEachOther) {
  auto& a = start_device("desk", {{"BRINDLECOVE_DEVICE_NAME", "Desk Ä"}});
  auto& b = start_device("laptop", {{"BRINDLECOVE_DEVICE_NAME", "Laptop"}});
  const json invite = ok_result(a.call("pair_invite", json{{"ttl", 300}}));
  EXPECT_EQ(invite["name"], "Desk Ä");
  ASSERT_TRUE(invite["payload"].get<std::string>().starts_with("qzpair1:"));
  EXPECT_TRUE(invite["qr_svg"].get<std::string>().starts_with("<?xml"));

  // Pasted from a chat, with white space around it.
  const json scanned = ok_result(
      b.call("pair_scan", json{{"payload", "  " + invite["payload"].get<std::string>() + "\n"}}));
  EXPECT_EQ(scanned["name"], "Desk Ä");
  auto event = a.wait_event("paired-device", 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["name"], "Laptop");
  EXPECT_TRUE((*event)["device_id"].get<std::string>().starts_with("qzaddr"));

  expect_only_device(a, id_of(b), "Laptop");
  expect_only_device(b, id_of(a), "Desk Ä");

  // A third device pairs with the same code, and scanning twice keeps one row.
  auto& c = start_device("tablet", {{"BRINDLECOVE_DEVICE_NAME", "Tablet"}});
  ok_result(c.call("pair_scan", json{{"payload", invite["payload"]}}));
  ok_result(c.call("pair_scan", json{{"payload", invite["payload"]}}));
  EXPECT_EQ(devices_of(c).size(), 1u);
  auto second = a.wait_event("paired-device", 10s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["name"], "Tablet");
  EXPECT_EQ(devices_of(a).size(), 2u);

  // A rename on A reaches B (and C) with the next sync from either side.
  ok_result(a.call("set_device_name", json{{"name", "  Studio  "}}));
  const json counts = ok_result(a.call("refresh_device_names"));
  EXPECT_EQ(counts, (json{{"total", 2}, {"reachable", 2}, {"updated", 0}}));
  expect_only_device(b, id_of(a), "Studio");
  ok_result(c.call("set_device_name", json{{"name", "Tablet 2"}}));
  const json from_b = ok_result(b.call("refresh_device_names"));
  EXPECT_EQ(from_b, (json{{"total", 1}, {"reachable", 1}, {"updated", 0}}));
  const json from_a = ok_result(a.call("refresh_device_names"));
  EXPECT_EQ(from_a, (json{{"total", 2}, {"reachable", 2}, {"updated", 1}}));
}

TEST_F(PairingE2eTest, ReplacedStoppedAndMissingCodesAreRefused) {
  auto& a = start_device("desk");
  auto& b = start_device("laptop");
  const json first = ok_result(a.call("pair_invite", json{{"ttl", 0}}));
  const json second = ok_result(a.call("pair_invite", json{{"ttl", 0}}));
  EXPECT_NE(first["payload"], second["payload"]);
  EXPECT_EQ(error_text(b.call("pair_scan", json{{"payload", first["payload"]}})),
            "that pairing code has expired \u2014 show a fresh QR");
  ok_result(a.call("pair_stop"));
  EXPECT_EQ(error_text(b.call("pair_scan", json{{"payload", second["payload"]}})),
            "no pairing code is being shown on that device");
  EXPECT_TRUE(devices_of(a).empty());
  EXPECT_TRUE(devices_of(b).empty());

  // Not a code at all: refused before anything is dialled.
  EXPECT_EQ(error_text(b.call("pair_scan", json{{"payload", "QZPAIR1:abc"}})),
            "that isn't a Brindlecove pairing code (expected qzpair1:\u2026)");
  // Scanning one's own code: the endpoint does not dial itself.
  const json own = ok_result(b.call("pair_invite", json{{"ttl", 30}}));
  EXPECT_EQ(error_text(b.call("pair_scan", json{{"payload", own["payload"]}})),
            "could not reach the other device");
}

TEST_F(PairingE2eTest, TheShowingSideBoundsSilentAndOversizedRequesters) {
  auto& a = start_device("desk");
  auto& b = start_device("laptop");
  ok_result(a.call("pair_timings", json{{"accept_ms", 500}, {"read_ms", 500}, {"close_ms", 500}}));
  const json invite = ok_result(a.call("pair_invite", json{{"ttl", 300}}));
  const std::string address = ok_result(a.call("my_address_code"))["code"];

  for (const char* mode : {"silent", "open_silent"}) {
    const json held = ok_result(b.call("pair_raw", json{{"to", address}, {"mode", mode}}));
    EXPECT_TRUE(held["closed"].get<bool>()) << mode;
    EXPECT_LT(held["after_ms"].get<int>(), 15000) << mode;
  }
  // Over the limit, and not a request: no reply at all, nothing stored.
  for (const json& args : {json{{"size", 16385}}, json{{"body", "not json"}},
                           json{{"body", R"({"name":"x","addr":"y"})"}}}) {
    json call{{"to", address}, {"mode", "body"}};
    call.update(args);
    EXPECT_TRUE(ok_result(b.call("pair_raw", call))["reply"].is_null()) << args.dump();
  }
  // Exactly at the limit the request is read (and judged: a wrong secret).
  std::string padded = R"({"name":"x","addr":"y","nonce":"0","pad":")";
  padded += std::string(16384 - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), 16384u);
  const json at_limit =
      ok_result(b.call("pair_raw", json{{"to", address}, {"mode", "body"}, {"body", padded}}));
  EXPECT_EQ(
      at_limit["reply"],
      R"({"ok":false,"name":"","addr":"","error":"that pairing code has expired — show a fresh QR"})");
  EXPECT_TRUE(devices_of(a).empty());

  // The code is still live for a well-behaved device.
  ok_result(b.call("pair_scan", json{{"payload", invite["payload"]}}));
  EXPECT_EQ(devices_of(a).size(), 1u);
}

TEST_F(PairingE2eTest, ProfileSyncCountsAnsweringFailingAndUnpairedDevices) {
  auto& a = start_device("desk", {{"BRINDLECOVE_DEVICE_NAME", "Desk"}});
  auto& b = start_device("laptop", {{"BRINDLECOVE_DEVICE_NAME", "Laptop"}});
  auto& stranger = start_device("stranger", {{"BRINDLECOVE_DEVICE_NAME", "Stranger"}});
  EXPECT_EQ(ok_result(a.call("refresh_device_names")),
            (json{{"total", 0}, {"reachable", 0}, {"updated", 0}}));

  const json invite = ok_result(a.call("pair_invite", json{{"ttl", 300}}));
  ok_result(b.call("pair_scan", json{{"payload", invite["payload"]}}));
  // A knows the stranger as a device, but the stranger does not know A: it does not answer.
  const std::string stranger_code = ok_result(stranger.call("my_address_code"))["code"];
  ok_result(stranger.call("router_start"));
  ok_result(a.call("contact_upsert",
                   json{{"name", "Stranger?"}, {"reference", stranger_code}, {"kind", "device"}}));
  // And a device that is off: a stored reference to a closed loopback port.
  auto& gone = start_device("gone");
  const std::string gone_code = ok_result(gone.call("my_address_code"))["code"];
  gone.stop();
  ok_result(a.call("contact_upsert",
                   json{{"name", "Gone"}, {"reference", gone_code}, {"kind", "device"}}));
  ok_result(b.call("set_device_name", json{{"name", "Laptop Pro"}}));

  const json counts = ok_result(a.call("refresh_device_names", json::object(), 60s));
  EXPECT_EQ(counts, (json{{"total", 3}, {"reachable", 1}, {"updated", 1}}));
  bool renamed = false;
  for (const auto& device : devices_of(a)) {
    if (device["name"] == "Laptop Pro") renamed = true;
    EXPECT_NE(device["name"], "Stranger");
  }
  EXPECT_TRUE(renamed);
}

}  // namespace
}  // namespace bc::tests::e2e
