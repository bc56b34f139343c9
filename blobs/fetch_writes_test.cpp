// Where a fetch's verified bytes go: a store on a disk takes them copied together into one aligned
// slice (written around the page cache), a store in memory takes them where they arrived in the
// fetch's read buffer. Either way the store ends up holding what was sent, and an interrupted or
// damaged response leaves the verified prefix, whatever the sizes the bytes arrive in.
#include <gtest/gtest.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <string>
#include <vector>

#include "blobs/fault_stream.hpp"
#include "blobs/fetch.hpp"
#include "blobs/pipe_stream.hpp"
#include "blobs/provider.hpp"
#include "blobs/test_util.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {
namespace {

namespace fs = std::filesystem;

// The response offset of the first byte of the group at `group_start` (a single blob, no resume).
int64_t group_offset(uint64_t size, uint64_t group_start) {
  int64_t off = 11;  // frame type, index 0, u64 size, from 0
  TreeWalk walk(size, 0, BlobHash{});
  while (auto node = walk.next()) {
    if (node->is_group()) {
      if (node->start == group_start) return off;
      off += static_cast<int64_t>(node->len);
    } else {
      off += 64;
      walk.descend(*node, {}, {});
    }
  }
  return -1;
}

struct Place {
  const char* what;
  fs::path base;
};

// A folder on the temp directory's file system and one on a memory file system, where there is one.
std::vector<Place> places() {
  std::vector<Place> out{{"temp directory", fs::temp_directory_path()}};
  struct statfs s {};
  if (::access("/dev/shm", W_OK) == 0 && ::statfs("/dev/shm", &s) == 0 && s.f_type == TMPFS_MAGIC &&
      out[0].base != "/dev/shm")
    out.push_back({"memory file system", "/dev/shm"});
  return out;
}

class Folder {
 public:
  explicit Folder(const fs::path& base) {
    std::string tmpl = (base / "bc-fetch-writes-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A provider's requests, not looked at.
struct Unobserved : ProviderEvents {
  std::shared_ptr<RequestObserver> get_request(uint64_t, const BlobHash&, BlobFormat) override {
    return nullptr;
  }
};

struct Peers {
  explicit Peers(const fs::path& root)
      : sender(*Store::open(root / "sender")), receiver(*Store::open(root / "receiver")) {}
  Result<FetchStats> fetch_via_pipe(const BlobHash& hash, size_t depth, int64_t flip_at = -1,
                                    int64_t cut_at = -1) {
    auto provider = std::make_unique<Provider>(sender, std::make_shared<Unobserved>());
    auto [client, server] = make_pipe(io.get_executor(), depth);
    FaultStream faulty(*server, flip_at, cut_at);
    asio::co_spawn(io, provider->serve_stream(faulty), asio::detached);
    return run_sync(io, fetch(*receiver, *client, hash, BlobFormat::raw));
  }
  asio::io_context io;
  std::shared_ptr<Store> sender;
  std::shared_ptr<Store> receiver;
};

TEST(FetchWrites, TheStoreHoldsWhatWasSentAndAnEndedResponseItsVerifiedPrefix) {
  for (const auto& place : places()) {
    SCOPED_TRACE(place.what);
    Folder folder(place.base);
    Peers peers(folder.path());
    uint32_t seed = 900;
    // Whole groups, a short last group, more than the fetch's 1 MiB read buffer and its window.
    for (uint64_t size : {uint64_t{2 * kGroupLen}, uint64_t{64 * kGroupLen + 1000},
                          uint64_t{(3 << 20) + 7}}) {
      // The pipe hands over slices as written (up to 64 KiB) with up to `depth` waiting: the
      // fetch's buffer is refilled at other places in the groups each time.
      for (size_t depth : {size_t{1}, size_t{4}, size_t{64}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes, depth " + std::to_string(depth));
        const uint64_t groups = (size + kGroupLen - 1) / kGroupLen;
        const uint64_t stop = groups / 2;  // the group the damage or the end falls in
        {
          // Whole.
          auto data = test_bytes(size, ++seed);
          auto b = peers.sender->import_bytes(data);
          ASSERT_TRUE(b);
          auto tag = peers.sender->temp_tag(b->hash, BlobFormat::raw);
          ASSERT_TRUE(tag);
          auto r = peers.fetch_via_pipe(b->hash, depth);
          ASSERT_TRUE(r) << r.error().message();
          const fs::path out = folder.path() / ("whole-" + std::to_string(seed));
          ASSERT_TRUE(peers.receiver->export_blob(b->hash, out));
          EXPECT_TRUE(read_file(out) == data) << "the exported copy differs from what was sent";
        }
        for (const bool flip : {false, true}) {
          SCOPED_TRACE(flip ? "a flipped byte" : "an early end");
          auto data = test_bytes(size, ++seed);
          auto b = peers.sender->import_bytes(data);
          ASSERT_TRUE(b);
          auto tag = peers.sender->temp_tag(b->hash, BlobFormat::raw);
          ASSERT_TRUE(tag);
          const int64_t at = group_offset(size, stop * kGroupLen) + 700;
          auto r = flip ? peers.fetch_via_pipe(b->hash, depth, at)
                        : peers.fetch_via_pipe(b->hash, depth, -1, at);
          ASSERT_FALSE(r);
          const BlobStatus st = peers.receiver->status(b->hash);
          ASSERT_EQ(st.state, BlobState::partial);
          EXPECT_EQ(st.verified, stop * kGroupLen);
          // Asked again, the rest comes and completes the blob as it was sent.
          auto again = peers.fetch_via_pipe(b->hash, depth);
          ASSERT_TRUE(again) << again.error().message();
          EXPECT_EQ(again->payload_bytes_read, size - stop * kGroupLen);
          const fs::path out = folder.path() / ("resumed-" + std::to_string(seed));
          ASSERT_TRUE(peers.receiver->export_blob(b->hash, out));
          EXPECT_TRUE(read_file(out) == data) << "the exported copy differs from what was sent";
        }
      }
    }
  }
}

}  // namespace
}  // namespace bc::blobs
