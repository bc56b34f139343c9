// A transfer over a link whose buffer is shallow, with real device processes in two network
// namespaces the test builds: each has a tap on a vde_switch of its own, and vde's wirefilter
// between the two switches holds each direction to a rate, delays it, and drops what does not
// fit its buffer (the kernel here has no netem), as a home uplink with a small queue does.
//
//   [near] 10.61.0.1 tap - vde_switch - wirefilter - vde_switch - tap 10.61.0.2 [far]
//          receiver                                                    sender
//
// The invariant: the bytes the sender puts on such a link per byte of the file stay bounded.
// A sender that keeps more in flight than the path and its buffer hold loses the excess over and
// over and sends it again, and a metered link bills every copy.
//
// Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN), unshare, nsenter, ip, vde_switch and
// wirefilter (vde2); skipped with the reason otherwise. No packet leaves these namespaces.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "p2p/testing/netns.hpp"
#include "tests/e2e/device_process.hpp"
#include "tests/skip.hpp"

namespace bc::tests::e2e {
namespace {

namespace fs = std::filesystem;
using p2p::testing::netns::Namespace;

// Enough that the loss of the first round trips, before any sender knows the path, is not most
// of the figure: about 5 s on the first link and 12 s on the second.
constexpr std::uint64_t kSize = 48 * kMiB;
// TCP sends 1.09 bytes per byte on the first of these links (its headers and resends); a sender
// that keeps overfilling the buffer, 1.33-1.45 on both. Ours sends 1.14-1.23 on a quiet machine,
// and up to 1.25 with every core busy: the bound lies between.
constexpr double kBound = 1.30;

struct Link {
  const char* name;
  long rate;      // bytes per second each way
  int delay_ms;   // each way
  long buffer;    // bytes
};

std::string link_name(const ::testing::TestParamInfo<Link>& info) { return info.param.name; }

class ShallowBuffer : public DeviceTest, public ::testing::WithParamInterface<Link> {
 protected:
  using Lab = p2p::testing::netns::Lab;

  // "" once both namespaces are joined by the link, else why not.
  std::string wire(const Link& link) {
    if (auto why = lab_.usable({"vde_switch", "wirefilter"}); !why.empty()) return why;
    near_ = &lab_.add("near");
    far_ = &lab_.add("far");
    near_tap_ = lab_.ifname("bsn");
    far_tap_ = lab_.ifname("bsf");
    const fs::path sockets = root() / "switches";
    fs::create_directories(sockets);
    for (auto [ns, tap, address, sw] :
         {std::tuple{near_, near_tap_, "10.61.0.1/24", &near_switch_},
          std::tuple{far_, far_tap_, "10.61.0.2/24", &far_switch_}}) {
      const std::string socket = (sockets / tap).string();
      *sw = lab_.start_in(*ns, {lab_.tool("vde_switch"), "-s", socket, "-t", tap});
      // The switch makes its tap as it starts; a bounded look until it is there.
      bool there = false;
      for (int i = 0; i < 100 && !there; ++i) {
        there = lab_.in(*ns, {"ip", "link", "show", tap}).empty() && fs::exists(socket + "/ctl");
        if (!there) std::this_thread::sleep_for(50ms);
      }
      if (!there) return "vde_switch made no tap " + tap;
      if (auto why = lab_.steps({{ns, {"ip", "addr", "add", address, "dev", tap}},
                                 {ns, {"ip", "link", "set", tap, "up"}}});
          !why.empty())
        return why;
    }
    filter_ = std::make_unique<p2p::testing::Child>(std::vector<std::string>{
        lab_.tool("wirefilter"), "-v", (sockets / near_tap_).string() + ":" + (sockets / far_tap_).string(),
        "-b", std::to_string(link.rate), "-d", std::to_string(link.delay_ms), "-c",
        std::to_string(link.buffer)});
    // A packet sent before the filter has joined both switches is lost, and the dial sends its
    // first packets again.
    return {};
  }

  // Bytes the far namespace has sent on its tap so far; nullopt where ip does not say.
  std::optional<std::uint64_t> far_sent() {
    auto out = p2p::testing::netns::run(
        {lab_.tool("nsenter"), far_->net(), lab_.tool("ip"), "-j", "-s", "link", "show", "dev", far_tap_});
    auto parsed = json::parse(out.output, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array() || parsed.empty()) return std::nullopt;
    auto bytes = parsed[0]["stats64"]["tx"]["bytes"];
    if (!bytes.is_number_unsigned()) return std::nullopt;
    return bytes.get<std::uint64_t>();
  }

  DeviceProcess& device_in(const Namespace& ns, const std::string& name, const std::string& bind) {
    DeviceOptions options;
    options.name = name;
    options.root = root() / name;
    options.network_namespace = "/proc/" + ns.pid() + "/ns/net";
    options.env = {{"BRINDLECOVE_BIND_ADDRESSES", bind}};
    return start_device(options);
  }

  Lab lab_;
  Namespace *near_ = nullptr, *far_ = nullptr;
  std::string near_tap_, far_tap_;
  std::unique_ptr<p2p::testing::Child> near_switch_, far_switch_, filter_;
};

TEST_P(ShallowBuffer, BytesSentPerByteDeliveredStayBounded) {
  if (auto why = wire(GetParam()); !why.empty())
    BC_SKIP_UNLESS_CI() << "the link could not be built: " << why;
  auto& receiver = device_in(*near_, "receiver", "10.61.0.1:0");
  auto& sender = device_in(*far_, "sender", "10.61.0.2:0");
  const fs::path source = sender.root() / "outbox" / "file.bin";
  write_pattern_file(source, kSize, 61);
  const json shared = ok_result(sender.call("share_path", json{{"path", source.string()}}));
  ASSERT_TRUE(shared.is_object());
  const fs::path destination = receiver.root() / "Downloads" / "file.bin";
  fs::create_directories(destination.parent_path());

  const auto before = far_sent();
  ASSERT_TRUE(before) << "the far tap's counters cannot be read";
  auto reply = receiver.call(
      "receive", json{{"ticket", shared["ticket"]}, {"destination", destination.string()}}, 120s);
  ok_result(reply, "receive");
  const auto after = far_sent();
  ASSERT_TRUE(after) << "the far tap's counters cannot be read";
  const double per_byte = static_cast<double>(*after - *before) / static_cast<double>(kSize);
  ASSERT_TRUE(same_bytes(source, destination)) << "the received file differs from the one shared";
  EXPECT_LE(per_byte, kBound) << "the sender put " << per_byte << " bytes on the link per byte";
  RecordProperty("bytes_per_byte", std::to_string(per_byte));
}

// Home uplinks with a buffer of one bandwidth-delay product: 100 Mbit/s at a 10 ms round trip,
// and 40 Mbit/s at 20 ms.
INSTANTIATE_TEST_SUITE_P(Links, ShallowBuffer,
                         ::testing::Values(Link{"At100MbitOneBdp", 12'500'000, 5, 125'000},
                                           Link{"At40MbitOneBdp", 5'000'000, 10, 100'000}),
                         link_name);

}  // namespace
}  // namespace bc::tests::e2e
