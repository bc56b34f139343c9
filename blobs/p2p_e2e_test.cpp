// Fetches between two processes over the peer-to-peer endpoint (QUIC on 127.0.0.1): the peer
// serves through the router under the transfer protocol's name; this process dials it.
#include <gtest/gtest.h>

#include <map>

#include "blobs/fetch.hpp"
#include "blobs/p2p_stream.hpp"
#include "blobs/protocol.hpp"
#include "blobs/store.hpp"
#include "blobs/test_util.hpp"
#include "blobs/tree.hpp"
#include "blobs/two_process_fixture.hpp"
#include "p2p/address.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/testing/support.hpp"

namespace bc::blobs {
namespace {

namespace fs = std::filesystem;

// What the peer's one line tells this process: everything needed to dial it and name the content
// to fetch.
struct P2pShare {
  BlobFormat format;
  BlobHash root;
  p2p::PeerAddress address;
};

// Cuts the line at its first two spaces into a format number, the root in hex and an address that
// takes the rest. A missing line or a part that does not parse throws, which ends the test as
// failed.
P2pShare parse(const std::optional<std::string>& line) {
  if (!line) throw std::runtime_error("peer said nothing");
  auto sp1 = line->find(' ');
  auto sp2 = line->find(' ', sp1 + 1);
  auto hash = BlobHash::from_hex(line->substr(sp1 + 1, sp2 - sp1 - 1));
  auto address = p2p::parse_peer_address(line->substr(sp2 + 1));
  // npos + 1 wraps to 0, so for a line without a space the searches above start at its beginning
  // and stay in range until this check rejects it.
  if (sp1 == std::string::npos || !hash || !address)
    throw std::runtime_error("peer said: " + *line);
  return {static_cast<BlobFormat>(std::stoi(line->substr(0, sp1))), *hash, *address};
}

// Runs a whole fetch on its own runtime and endpoint. Bind and connect errors are turned into
// Errc::closed, so a test sees a single error type whichever step failed.
Result<FetchStats> fetch_over_p2p(Store& store, const P2pShare& share) {
  p2p::testing::Runtime rt;
  p2p::EndpointOptions options(p2p::SecretKey::generate());
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  auto endpoint = p2p::Endpoint::bind(rt.executor(), std::move(options));
  if (!endpoint) return fail(Errc::closed, endpoint.error().message);
  // The coroutine reaches its captures through the closure, a temporary that lives until the end
  // of this full expression and so outlasts the run.
  return rt.run([&]() -> asio::awaitable<Result<FetchStats>> {
    auto conn = co_await endpoint->connect(share.address, std::string(kTransferProtocolName));
    if (!conn) co_return fail(Errc::closed, conn.error().message);
    auto blobs_conn = make_p2p_connection(*conn);
    auto r = co_await fetch(store, *blobs_conn, share.root, share.format);
    // The result is held in r while the connection and then the endpoint are closed, so a failed
    // fetch closes both as well.
    conn->close(0, "done");
    co_await endpoint->close();
    co_return r;
  }());
}

std::vector<std::string> serve_args(const fs::path& store, int64_t flip, const fs::path& what) {
  return {BC_BLOBS_PEER, "serve-p2p", store.string(), std::to_string(flip), what.string()};
}

class OverP2p : public TwoProcessFixture {};

TEST_F(OverP2p, AFolderFetchVerifiesAndTheSenderSeesOneCompletion) {
  // Every third file lies at the top and the others under sub/, so nested names are covered. Sizes
  // go from 1000 bytes (i = 0) to 12700 (i = 39), except file 5 with 3 MiB and 77 bytes.
  auto files = write_share(
      40, [](int i) { return (i % 3 ? "sub/file" : "file") + std::to_string(i); },
      [](int i) { return i == 5 ? (3 << 20) + 77 : 1000 + 300 * i; });
  Child peer(serve_args(peer_store(), -1, share()));
  P2pShare shared = parse(peer.read_line());
  auto r = fetch_over_p2p(*store, shared);
  ASSERT_TRUE(r) << r.error().message();
  expect_collection(shared.root, files);
  expect_one_completion(peer, r->payload_bytes_read);
}

TEST_F(OverP2p, APeerThatFlipsAByteIsCaughtAndNothingIsExported) {
  const uint64_t size = 1 << 20;
  write_file(dir.path() / "file", test_bytes(size, 9));
  // A byte in the group at 256 KiB.
  int64_t offset = response_offset_of_group(size, 256 * 1024);
  Child peer(serve_args(peer_store(), offset + 1, dir.path() / "file"));
  P2pShare shared = parse(peer.read_line());
  auto r = fetch_over_p2p(*store, shared);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::verification);
  // 262144 is the 256 KiB chosen above; the space after it keeps a longer number such as 2621440
  // from matching.
  EXPECT_NE(r.error().message().find("chunk group at offset 262144 "), std::string::npos)
      << r.error().message();
  // The root must not be exportable after the failed fetch, and the attempt must leave no file
  // behind.
  EXPECT_FALSE(store->export_blob(shared.root, dir.path() / "out"));
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

}  // namespace
}  // namespace bc::blobs
