// The transfer protocol end to end inside one process: a provider over one store, a fetch into
// another, over in-memory pipes and loopback TCP; faults injected on the provider's stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "blobs/fault_stream.hpp"
#include "blobs/fetch.hpp"
#include "blobs/pipe_stream.hpp"
#include "blobs/protocol.hpp"
#include "blobs/provider.hpp"
#include "blobs/tcp_stream.hpp"
#include "blobs/test_util.hpp"
#include "blobs/tree.hpp"

namespace bc::blobs {
namespace {

namespace fs = std::filesystem;

class RecordingEvents : public ProviderEvents {
 public:
  struct Observer : RequestObserver {
    std::vector<std::string>& log;
    explicit Observer(std::vector<std::string>& l) : log(l) {}
    void started(uint64_t index, const BlobHash&, uint64_t size) override {
      log.push_back("started " + std::to_string(index) + " " + std::to_string(size));
    }
    void progress(uint64_t end) override { log.push_back("progress " + std::to_string(end)); }
    void completed(const TransferStats& s) override {
      log.push_back("completed " + std::to_string(s.payload_bytes));
    }
    void aborted(const TransferStats&) override { log.push_back("aborted"); }
    void source_changed(const std::string& reason, uint64_t tag) override {
      log.push_back("changed " + std::to_string(tag) + " " + reason);
    }
  };
  std::shared_ptr<RequestObserver> get_request(uint64_t, const BlobHash& root,
                                               BlobFormat format) override {
    log.push_back("request " + root.to_hex() + " " + std::to_string(static_cast<int>(format)));
    return std::make_shared<Observer>(log);
  }
  // The log without progress lines, which depend on buffering.
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    for (auto& l : log)
      if (!l.starts_with("progress")) out.push_back(l);
    return out;
  }
  std::vector<std::string> log;
};

// Offset in a single-blob response (no resume) of the first byte of the group at `group_start`,
// or of the parent with pre-order index `parent` when `group_start` is negative.
int64_t response_offset(uint64_t size, int64_t group_start, int64_t parent = -1) {
  int64_t off = 11;  // frame type, index 0, u64 size, from 0
  TreeWalk walk(size, 0, BlobHash{});
  while (auto node = walk.next()) {
    if (node->is_group()) {
      if (static_cast<int64_t>(node->start) == group_start) return off;
      off += static_cast<int64_t>(node->len);
    } else {
      if (static_cast<int64_t>(node->index) == parent) return off;
      off += 64;
      walk.descend(*node, {}, {});
    }
  }
  return -1;
}

uint64_t meta_size(Store& store, const BlobHash& root) {
  auto seq = store.read_blob(root);
  return store.read_blob(BlobHash::from_bytes(std::span<const uint8_t, 32>(seq->data(), 32)))
      ->size();
}

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Store::open(dir_.path() / "a");
    auto b = Store::open(dir_.path() / "b");
    ASSERT_TRUE(a && b);
    sender_ = *a;
    receiver_ = *b;
    events_ = std::make_shared<RecordingEvents>();
    provider_ = std::make_unique<Provider>(sender_, events_);
  }

  Result<FetchStats> fetch_via_pipe(const BlobHash& root, BlobFormat format, int64_t flip_at = -1,
                                    int64_t cut_at = -1,
                                    std::vector<uint64_t>* progress = nullptr,
                                    SmallBlobSink on_small_blob = {}) {
    auto [client, server] = make_pipe(io_.get_executor(), 4);
    FaultStream faulty(*server, flip_at, cut_at);
    asio::co_spawn(io_, provider_->serve_stream(faulty), asio::detached);
    FetchProgress on_progress;
    if (progress) on_progress = [progress](uint64_t n) { progress->push_back(n); };
    return run_sync(io_, fetch(*receiver_, *client, root, format, on_progress,
                               std::move(on_small_blob)));
  }

  BlobHash share_bytes(const std::vector<uint8_t>& data) {
    auto b = sender_->import_bytes(data);
    EXPECT_TRUE(b);
    auto tag = sender_->temp_tag(b->hash, BlobFormat::raw);
    EXPECT_TRUE(tag);
    tags_.push_back(std::move(*tag));
    return b->hash;
  }

  TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<Store> sender_, receiver_;
  std::shared_ptr<RecordingEvents> events_;
  std::unique_ptr<Provider> provider_;
  std::vector<TempTag> tags_;
};

TEST_F(Transfer, FetchesABlobOfEverySizeWithEventsInOrder) {
  for (uint64_t size : {0ull, 10ull, 16384ull, 16385ull, 100000ull, (1ull << 20) + 1}) {
    SCOPED_TRACE(size);
    events_->log.clear();
    auto data = test_bytes(size, static_cast<uint32_t>(size) + 1);
    BlobHash h = share_bytes(data);
    std::vector<uint64_t> progress;
    auto r = fetch_via_pipe(h, BlobFormat::raw, -1, -1, &progress);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->payload_bytes_read, size);
    EXPECT_EQ(r->blobs_received, 1u);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), size);
    EXPECT_EQ(events_->milestones(),
              (std::vector<std::string>{"request " + h.to_hex() + " 0",
                                        "started 0 " + std::to_string(size),
                                        "completed " + std::to_string(size)}));
    EXPECT_EQ(events_->log[events_->log.size() - 2], "progress " + std::to_string(size));
    auto out = dir_.path() / ("out" + std::to_string(size));
    ASSERT_TRUE(receiver_->export_blob(h, out));
    EXPECT_EQ(read_file(out), data);
  }
}

TEST_F(Transfer, FetchesACollectionInOneRequest) {
  std::vector<CollectionEntry> entries;
  std::vector<std::vector<uint8_t>> contents;
  uint64_t payload = 0;
  for (int i = 0; i < 60; ++i) {
    contents.push_back(test_bytes(i < 58 ? 100 + i * 37 : 70000 + i, i));
    auto b = sender_->import_bytes(contents.back());
    ASSERT_TRUE(b);
    entries.push_back({"dir/file" + std::to_string(i), b->hash});
    payload += contents.back().size();
  }
  auto root = sender_->create_collection(entries);
  ASSERT_TRUE(root);
  auto tag = sender_->temp_tag(*root, BlobFormat::hash_seq);
  ASSERT_TRUE(tag);
  // The payload covers the hash sequence and the meta blob besides the files.
  payload += 32 * 61 + meta_size(*sender_, *root);

  // Every small blob is shown as it arrives, by its index in the response: entry i is i + 2.
  std::map<uint64_t, std::vector<uint8_t>> shown;
  auto r = fetch_via_pipe(*root, BlobFormat::hash_seq, -1, -1, nullptr,
                          [&](uint64_t index, std::span<const uint8_t> bytes) {
                            EXPECT_TRUE(shown.emplace(index, std::vector(bytes.begin(), bytes.end())).second);
                          });
  ASSERT_TRUE(r) << r.error().message();
  for (size_t i = 0; i < entries.size(); ++i) {
    auto it = shown.find(i + 2);
    if (contents[i].size() <= kGroupLen) {
      ASSERT_NE(it, shown.end()) << i;
      EXPECT_EQ(it->second, contents[i]) << i;
    } else {
      EXPECT_EQ(it, shown.end()) << i;  // a large blob goes to its writer only
    }
  }
  EXPECT_EQ(r->payload_bytes_read, payload);
  EXPECT_EQ(r->blobs_received, 62u);
  auto milestones = events_->milestones();
  EXPECT_EQ(std::count_if(milestones.begin(), milestones.end(),
                          [](auto& l) { return l.starts_with("request"); }),
            1);
  EXPECT_EQ(milestones.back(), "completed " + std::to_string(payload));
  EXPECT_EQ(milestones[1], "started 0 " + std::to_string(32 * 61));
  auto read = receiver_->read_collection(*root);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, entries);
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(receiver_->read_blob(entries[i].hash), contents[i]);

  // Everything present: the second fetch still makes its one request, and moves no payload.
  events_->log.clear();
  r = fetch_via_pipe(*root, BlobFormat::hash_seq);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload_bytes_read, 0u);
  EXPECT_EQ(r->blobs_skipped, 62u);
  EXPECT_EQ(events_->milestones(),
            (std::vector<std::string>{"request " + root->to_hex() + " 1", "completed 0"}));
}

TEST_F(Transfer, AFlippedByteFailsAtItsChunkGroupAndNothingIsExported) {
  const uint64_t size = 10 * kGroupLen + 123;
  struct Case {
    const char* what;
    int64_t flip_at;
    std::string offset;  // offset named in the error
  } cases[] = {
      {"first group", response_offset(size, 0) + 5, "offset 0 "},
      {"sixth group", response_offset(size, 5 * kGroupLen) + 16000, "offset 81920 "},
      {"last byte", response_offset(size, 10 * kGroupLen) + 122, "offset 163840 "},
      {"root parent", response_offset(size, -1, 0) + 40, "tree node at offset 0 "},
      {"inner parent", response_offset(size, -1, 3), "tree node at offset "},
  };
  uint32_t seed = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto data = test_bytes(size, ++seed);  // a blob of its own: no resume between cases
    BlobHash h = share_bytes(data);
    auto r = fetch_via_pipe(h, BlobFormat::raw, c.flip_at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Errc::verification);
    EXPECT_NE(r.error().message().find(c.offset), std::string::npos) << r.error().message();
    EXPECT_NE(receiver_->status(h).state, BlobState::complete);
    auto out = dir_.path() / "flipped";
    EXPECT_FALSE(receiver_->export_blob(h, out));
    EXPECT_FALSE(fs::exists(out));
  }
  // A small blob is checked against its root hash as a whole.
  BlobHash small = share_bytes(test_bytes(500, 5));
  auto r = fetch_via_pipe(small, BlobFormat::raw, 11 + 499);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::verification);
  EXPECT_EQ(receiver_->status(small).state, BlobState::absent);
}

TEST_F(Transfer, APartialFetchResumesWithoutResendingVerifiedData) {
  const uint64_t size = 64 * kGroupLen + 1000;
  auto data = test_bytes(size, 3);
  BlobHash h = share_bytes(data);
  // Cut the response in the middle of group 20.
  auto r = fetch_via_pipe(h, BlobFormat::raw, -1, response_offset(size, 20 * kGroupLen) + 500);
  ASSERT_FALSE(r);
  BlobStatus st = receiver_->status(h);
  ASSERT_EQ(st.state, BlobState::partial);
  EXPECT_EQ(st.verified, 20 * kGroupLen);
  EXPECT_FALSE(receiver_->export_blob(h, dir_.path() / "early"));

  events_->log.clear();
  r = fetch_via_pipe(h, BlobFormat::raw);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->payload_bytes_read, size - 20 * kGroupLen);
  EXPECT_EQ(events_->milestones().back(), "completed " + std::to_string(size - 20 * kGroupLen));
  ASSERT_TRUE(receiver_->export_blob(h, dir_.path() / "whole"));
  EXPECT_EQ(read_file(dir_.path() / "whole"), data);
}

// A collection new to the store whose sequence names content the store already holds (the same
// file offered again in a package of its own, beside a manifest of its own): once the sequence has
// arrived the request is let go (Errc::busy) and the next one skips what is complete and resumes
// what is partial, from where it was verified. Held content under 1 MiB is not worth a request
// more: the first one goes on and the fetch completes with it.
TEST_F(Transfer, ANewCollectionOfHeldContentIsAskedForAgainWithSkipsAndResumes) {
  const uint64_t size = (4 << 20) + 1000;
  auto data = test_bytes(size, 70);
  auto film = sender_->import_bytes(data);
  ASSERT_TRUE(film);
  auto collection = [&](std::vector<CollectionEntry> entries) {
    auto root = sender_->create_collection(entries);
    EXPECT_TRUE(root);
    auto tag = sender_->temp_tag(*root, BlobFormat::hash_seq);
    EXPECT_TRUE(tag);
    tags_.push_back(std::move(*tag));
    return *root;
  };
  auto manifest = [&](uint32_t seed) { return sender_->import_bytes(test_bytes(300, seed))->hash; };
  const BlobHash first = collection({{"film.mkv", film->hash}, {"manifest", manifest(71)}});
  // Cut well inside the film (its frame follows the root's and the meta blob's, which are small).
  auto r = fetch_via_pipe(first, BlobFormat::hash_seq, -1, 2 << 20);
  ASSERT_FALSE(r);
  const BlobStatus cut = receiver_->status(film->hash);
  ASSERT_EQ(cut.state, BlobState::partial);
  ASSERT_GE(cut.verified, 1u << 20);

  // Offered again: the same names, a new manifest, so a new root.
  const BlobHash again = collection({{"film.mkv", film->hash}, {"manifest", manifest(72)}});
  r = fetch_via_pipe(again, BlobFormat::hash_seq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::busy) << r.error().message();
  EXPECT_EQ(receiver_->status(again).state, BlobState::complete);
  EXPECT_EQ(receiver_->status(film->hash).verified, cut.verified);
  r = fetch_via_pipe(again, BlobFormat::hash_seq);
  ASSERT_TRUE(r) << r.error().message();
  // Only the rest of the film and the new manifest came; the root and the meta blob (the same
  // names) were held.
  EXPECT_EQ(r->payload_bytes_read, (size - cut.verified) + 300);
  ASSERT_TRUE(receiver_->export_blob(film->hash, dir_.path() / "film"));
  EXPECT_EQ(read_file(dir_.path() / "film"), data);

  // A collection that names only a small blob this store holds is fetched in one request.
  auto other = sender_->import_bytes(test_bytes(100000, 73));
  const BlobHash small_held = collection({{"other.bin", other->hash}, {"manifest", manifest(72)}});
  r = fetch_via_pipe(small_held, BlobFormat::hash_seq);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(receiver_->status(other->hash).state, BlobState::complete);

  // Over a connection, the fetch asks again by itself, and counts what both requests carried.
  const BlobHash whole_held = collection({{"film.mkv", film->hash}, {"manifest", manifest(74)}});
  struct Served : Connection {
    asio::io_context& io;
    Provider& provider;
    std::vector<std::unique_ptr<Stream>> servers;
    int opened = 0;
    Served(asio::io_context& i, Provider& p) : io(i), provider(p) {}
    asio::awaitable<Result<std::unique_ptr<Stream>>> open_bi() override {
      auto [client, server] = make_pipe(io.get_executor(), 4);
      asio::co_spawn(io, provider.serve_stream(*server), asio::detached);
      servers.push_back(std::move(server));
      ++opened;
      co_return std::move(client);
    }
    asio::awaitable<Result<std::unique_ptr<Stream>>> accept_bi() override {
      co_return fail(Errc::closed, "not here");
    }
  } connection(io_, *provider_);
  r = run_sync(io_, fetch(*receiver_, connection, whole_held, BlobFormat::hash_seq));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(connection.opened, 2);
  // The film is complete now: the new manifest and the root are all that came.
  EXPECT_EQ(r->payload_bytes_read, 300 + receiver_->status(whole_held).size);
}

TEST_F(Transfer, AnInterruptedCollectionResumesAtTheBlobItStopped) {
  std::vector<CollectionEntry> entries;
  for (int i = 0; i < 5; ++i) {
    auto b = sender_->import_bytes(test_bytes(100000, 50 + i));
    entries.push_back({"f" + std::to_string(i), b->hash});
  }
  auto root = sender_->create_collection(entries);
  auto tag = sender_->temp_tag(*root, BlobFormat::hash_seq);
  ASSERT_TRUE(tag);
  // Root (192 bytes) and meta arrive, then three whole files; the cut falls in the fourth.
  int64_t meta = static_cast<int64_t>(meta_size(*sender_, *root));
  // Each frame: 11 header bytes (response_offset counts them), parents and data.
  int64_t file_frame = response_offset(100000, 6 * kGroupLen) + (100000 - 6 * kGroupLen);
  int64_t cut = (11 + 192) + (11 + meta) + 3 * file_frame + 11 + 30000;
  auto r = fetch_via_pipe(*root, BlobFormat::hash_seq, -1, cut);
  ASSERT_FALSE(r);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(receiver_->status(entries[i].hash).state, BlobState::complete);
  EXPECT_EQ(receiver_->status(entries[3].hash).state, BlobState::partial);

  events_->log.clear();
  r = fetch_via_pipe(*root, BlobFormat::hash_seq);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->blobs_skipped, 5u);  // root, meta, three files
  auto milestones = events_->milestones();
  ASSERT_EQ(milestones.size(), 4u);
  EXPECT_EQ(milestones[1], "started 5 100000");
  EXPECT_EQ(milestones[2], "started 6 100000");
  // The fourth file continues after the groups verified before the cut (one whole group: the cut
  // fell 30000 bytes into its stream, after its parents and first group).
  EXPECT_EQ(r->payload_bytes_read, (100000 - kGroupLen) + 100000);
  for (auto& e : entries) EXPECT_EQ(receiver_->status(e.hash).state, BlobState::complete);
}

// What a request wants is worked out once: the fetch's own work grows with the collection, not
// with its square (a folder of 300,000 files took 37 s of it), whether it receives every blob,
// only the odd ones or only the first half. Counted, not timed: the bound is a few looks per
// entry where the square would be hundreds.
TEST_F(Transfer, ACollectionIsFetchedWithWorkInProportionToItsEntries) {
  constexpr int kSmall = 1500, kLarge = 60;
  std::vector<CollectionEntry> entries;
  for (int i = 0; i < kSmall + kLarge; ++i) {
    auto b = sender_->import_bytes(test_bytes(i < kSmall ? 24 : kGroupLen + 1, 9000 + i));
    ASSERT_TRUE(b);
    entries.push_back({"d/f" + std::to_string(i), b->hash});
  }
  // Large blobs among the small ones, so that both kinds come all along the response.
  for (int i = 0; i < kLarge; ++i) std::swap(entries[i * 25], entries[kSmall + i]);
  auto root = sender_->create_collection(entries);
  ASSERT_TRUE(root);
  auto tag = sender_->temp_tag(*root, BlobFormat::hash_seq);
  ASSERT_TRUE(tag);
  const uint64_t count = entries.size() + 2;  // the hash sequence and the meta blob besides
  struct Case {
    const char* name;
    std::function<bool(size_t)> held;  // entries the receiver holds before the fetch
  } cases[] = {
      {"every entry wanted", [](size_t) { return false; }},
      {"the even entries held", [](size_t i) { return i % 2 == 0; }},
      {"the second half held", [&](size_t i) { return i >= entries.size() / 2; }},
  };
  int k = 0;
  for (const auto& c : cases) {
    auto store = Store::open(dir_.path() / ("fresh" + std::to_string(k++)));
    ASSERT_TRUE(store);
    receiver_ = *store;
    for (size_t i = 0; i < entries.size(); ++i)
      if (c.held(i)) {
        ASSERT_TRUE((*store)->import_bytes(*sender_->read_blob(entries[i].hash)));
      }
    auto r = fetch_via_pipe(*root, BlobFormat::hash_seq);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    for (const auto& e : entries)
      ASSERT_EQ(receiver_->status(e.hash).state, BlobState::complete) << c.name;
    EXPECT_LE(r->entries_examined, 3 * count) << c.name;
  }
}

TEST_F(Transfer, ServesOnlyTaggedRootsAndRefusesUploads) {
  auto untagged = sender_->import_bytes(test_bytes(1000, 1));
  ASSERT_TRUE(untagged);
  BlobHash tagged_raw = share_bytes(test_bytes(2000, 2));
  struct Case {
    BlobHash root;
    BlobFormat format;
  } cases[] = {{untagged->hash, BlobFormat::raw}, {tagged_raw, BlobFormat::hash_seq}};
  for (auto& c : cases) {
    events_->log.clear();
    auto r = fetch_via_pipe(c.root, c.format);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Errc::not_found);
    EXPECT_EQ(events_->log.back(), "aborted");
  }
  // A released tag stops the serving.
  tags_.clear();
  auto r = fetch_via_pipe(tagged_raw, BlobFormat::raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Errc::not_found);

  // An upload is refused before anything is reported.
  events_->log.clear();
  auto [client, server] = make_pipe(io_.get_executor());
  asio::co_spawn(io_, provider_->serve_stream(*server), asio::detached);
  Request push;
  push.kind = RequestKind::push;
  push.root = tagged_raw;
  auto answer = run_sync(io_, [&]() -> asio::awaitable<std::vector<uint8_t>> {
    auto bytes = encode_request(push);
    co_await client->write_all(bytes);
    co_await client->finish();
    std::vector<uint8_t> all;
    uint8_t buf[256];
    for (;;) {
      auto n = co_await client->read_some(buf);
      if (!n || *n == 0) break;
      all.insert(all.end(), buf, buf + *n);
    }
    co_return all;
  }());
  std::string text(answer.begin(), answer.end());
  EXPECT_EQ(answer.at(0), static_cast<uint8_t>(FrameType::error));
  EXPECT_NE(text.find("uploads are refused"), std::string::npos);
  EXPECT_TRUE(events_->log.empty());
}

// A stranger's stream that starts with bytes no request begins with is answered at once, not
// when the read limit runs out, and its bytes are never gathered: the provider decodes as they
// come.
TEST_F(Transfer, BytesThatCanBeNoRequestAreAnsweredBeforeTheirEnd) {
  provider_->set_request_read_limit(std::chrono::seconds(20));
  auto [client, server] = make_pipe(io_.get_executor());
  asio::co_spawn(io_, provider_->serve_stream(*server), asio::detached);
  const auto started = std::chrono::steady_clock::now();
  auto answer = run_sync(io_, [&]() -> asio::awaitable<std::vector<uint8_t>> {
    const std::vector<uint8_t> junk(40000, 0x5a);  // never finished
    co_await client->write_all(junk);
    std::vector<uint8_t> all;
    uint8_t buf[256];
    for (;;) {
      auto n = co_await client->read_some(buf);
      if (!n || *n == 0) break;
      all.insert(all.end(), buf, buf + *n);
    }
    co_return all;
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], static_cast<uint8_t>(FrameType::error));
  const std::string text(answer.begin(), answer.end());
  EXPECT_NE(text.find("bad request: unknown version"), std::string::npos) << text;
  EXPECT_TRUE(events_->log.empty());
}

TEST_F(Transfer, AFileChangedAfterItsShareStartedIsNotServed) {
  auto src = dir_.path() / "shared";
  write_file(src, test_bytes(300000, 4));
  auto b = sender_->import_file(src);
  ASSERT_TRUE(b);
  auto tag = sender_->temp_tag(b->hash, BlobFormat::raw);
  ASSERT_TRUE(tag);
  write_file(src, test_bytes(300001, 5));
  auto r = fetch_via_pipe(b->hash, BlobFormat::raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(receiver_->status(b->hash).state, BlobState::absent);
}

// One content in two files, shared apart: as two raw blobs (one root, so one ticket), or the first
// inside a collection. With the first file gone, the second share is still served from its own
// file, and only the first share is reported changed, by its tag; the collection, whose file is
// the gone one, is refused.
TEST_F(Transfer, OfTwoCopiesSharedApartEachShareIsServedFromItsOwnFile) {
  for (bool first_in_collection : {false, true}) {
    SCOPED_TRACE(first_in_collection ? "collection" : "raw");
    const auto data = test_bytes(300000, first_in_collection ? 81 : 80);
    const fs::path copies[2] = {dir_.path() / (first_in_collection ? "c1" : "r1"),
                                dir_.path() / (first_in_collection ? "c2" : "r2")};
    std::vector<ImportedBlob> imported;
    for (const auto& copy : copies) {
      write_file(copy, data);
      auto one = sender_->import_file(copy);
      ASSERT_TRUE(one);
      imported.push_back(*one);
    }
    const BlobHash h = imported[0].hash;
    BlobHash first_root = h;
    BlobFormat first_format = BlobFormat::raw;
    if (first_in_collection) {
      auto root = sender_->create_collection(std::vector<CollectionEntry>{{"copy", h}});
      ASSERT_TRUE(root);
      first_root = *root;
      first_format = BlobFormat::hash_seq;
    }
    auto first = sender_->temp_tag(first_root, first_format, {&imported[0], 1});
    auto second = sender_->temp_tag(h, BlobFormat::raw, {&imported[1], 1});
    ASSERT_TRUE(first && second);
    fs::remove(copies[0]);
    events_->log.clear();

    if (first_in_collection) {
      auto refused = fetch_via_pipe(first_root, BlobFormat::hash_seq);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code(), Errc::peer_changed);
    }
    auto served = fetch_via_pipe(h, BlobFormat::raw);
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_EQ(receiver_->read_blob(h), data);

    std::vector<std::string> changed;
    for (const auto& line : events_->log)
      if (line.starts_with("changed ")) changed.push_back(line);
    const std::string expected = "changed " + std::to_string(first->id()) +
                                 " file changed since it was imported: " + copies[0].string();
    EXPECT_EQ(changed, std::vector<std::string>{expected});
  }
}

// A connection whose peer opens the given streams in turn (their server ends), then ends; it
// records whether it was closed and how many streams were taken.
class ScriptedConnection : public Connection {
 public:
  explicit ScriptedConnection(std::vector<std::unique_ptr<Stream>> streams)
      : streams_(std::move(streams)) {}
  asio::awaitable<Result<std::unique_ptr<Stream>>> open_bi() override {
    co_return fail(Errc::closed, "not here");
  }
  asio::awaitable<Result<std::unique_ptr<Stream>>> accept_bi() override {
    if (closed || taken == streams_.size()) co_return fail(Errc::closed, "the connection ended");
    co_return std::move(streams_[taken++]);
  }
  void close(std::string_view reason) override { closed = std::string(reason); }

  size_t taken = 0;
  std::optional<std::string> closed;

 private:
  std::vector<std::unique_ptr<Stream>> streams_;
};

// A request that never arrives whole is no use of the connection: requests late twice in a row
// end it, one late now and then does not.
TEST_F(Transfer, AConnectionWhoseRequestsAreLateTwiceInARowIsClosed) {
  const BlobHash h = share_bytes(test_bytes(100, 3));
  provider_->set_request_read_limit(std::chrono::milliseconds(20));
  Request request;
  request.root = h;
  const std::vector<uint8_t> whole = encode_request(request);
  struct Case {
    std::string script;  // w: a whole request, l: one that never finishes
    size_t taken;        // streams the provider took before it stopped
    bool closed;
  };
  const Case cases[] = {
      {"ll", 2, true},
      {"lwlw", 4, false},
      {"wllw", 3, true},
      {"wwl", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<std::unique_ptr<Stream>> clients, servers;
    for (char kind : c.script) {
      auto [client, server] = make_pipe(io_.get_executor(), 16);
      const std::vector<uint8_t> bytes =
          kind == 'w' ? whole : std::vector<uint8_t>(whole.begin(), whole.begin() + 3);
      run_sync(io_, [&]() -> asio::awaitable<int> {
        (void)co_await client->write_all(bytes);
        if (kind == 'w') (void)co_await client->finish();
        co_return 0;
      }());
      clients.push_back(std::move(client));
      servers.push_back(std::move(server));
    }
    ScriptedConnection conn(std::move(servers));
    run_sync(io_, [&]() -> asio::awaitable<int> {
      co_await provider_->handle_connection(conn);
      co_return 0;
    }());
    EXPECT_EQ(conn.taken, c.taken);
    EXPECT_EQ(conn.closed.has_value(), c.closed);
  }
}

TEST_F(Transfer, FetchesOverLoopbackTcp) {
  auto data = test_bytes(3 << 20, 8);
  BlobHash h = share_bytes(data);
  asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
  auto endpoint = acceptor.local_endpoint();
  std::unique_ptr<Connection> server_conn;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        server_conn = make_tcp_connection(std::move(socket));
        co_await provider_->handle_connection(*server_conn);
      },
      asio::detached);
  auto r = run_sync(io_, [&]() -> asio::awaitable<Result<FetchStats>> {
    asio::ip::tcp::socket socket(io_);
    co_await socket.async_connect(endpoint, asio::use_awaitable);
    auto conn = make_tcp_connection(std::move(socket));
    co_return co_await fetch(*receiver_, *conn, h, BlobFormat::raw);
  }());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->payload_bytes_read, data.size());
  EXPECT_EQ(receiver_->read_blob(h), data);
  EXPECT_EQ(events_->milestones().back(), "completed " + std::to_string(data.size()));
}

// A large blob named twice in one collection travels twice (the request is made before either is
// present); the second copy is verified and not written again.
TEST_F(Transfer, ABlobNamedTwiceInACollectionIsVerifiedTheSecondTime) {
  auto data = test_bytes(3 * (1 << 20) + 5 * kGroupLen + 17, 94);
  auto b = sender_->import_bytes(data);
  ASSERT_TRUE(b);
  std::vector<CollectionEntry> entries{{"a.bin", b->hash}, {"again/a.bin", b->hash}};
  auto root = sender_->create_collection(entries);
  ASSERT_TRUE(root);
  auto tag = sender_->temp_tag(*root, BlobFormat::hash_seq);
  ASSERT_TRUE(tag);
  auto r = fetch_via_pipe(*root, BlobFormat::hash_seq);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->payload_bytes_read, 2 * data.size() + 32 * 3 + meta_size(*sender_, *root));
  EXPECT_EQ(receiver_->status(b->hash).state, BlobState::complete);
  EXPECT_EQ(receiver_->read_blob(b->hash), data);
}

// Two fetches of one blob at once into one store (one content received twice): whichever writes
// it, both end with it complete and exported, and when one of them is cut off mid-way the other
// one still brings it (taking over the writing when the cut one was writing).
// A new collection naming content another fetch of this store is still writing (a second
// receive of what a first one brings): the request under way is held, waiting on its own stream
// for that writer, rather than let go to wait with no request at the sender, which takes a
// fetch that ended unfinished and no other begun as its receiver gone. Once the writer ends the
// same request brings the rest.
TEST_F(Transfer, ANewCollectionOfContentAnotherFetchWritesWaitsInItsRequest) {
  const uint64_t size = (4 << 20) + 1000;
  auto data = test_bytes(size, 75);
  auto film = sender_->import_bytes(data);
  ASSERT_TRUE(film);
  const std::vector<CollectionEntry> entries{
      {"film.mkv", film->hash}, {"manifest", sender_->import_bytes(test_bytes(300, 76))->hash}};
  auto root = sender_->create_collection(entries);
  ASSERT_TRUE(root);
  auto tag = sender_->temp_tag(*root, BlobFormat::hash_seq);
  ASSERT_TRUE(tag);
  tags_.push_back(std::move(*tag));

  // The other fetch has written 2 MiB of the film and recorded nothing yet.
  auto writer = receiver_->begin_blob(film->hash, size, 0);
  ASSERT_TRUE(writer) << writer.error().message();
  const std::span<const uint8_t> whole(data);
  for (uint64_t at = 0; at < (2u << 20); at += kGroupLen) {
    ASSERT_TRUE((*writer)->write_group(at, whole.subspan(at, kGroupLen)));
  }
  ASSERT_TRUE(receiver_->being_written(film->hash));
  ASSERT_GE(receiver_->likely_held(film->hash), 1u << 20);

  auto [client, server] = make_pipe(io_.get_executor(), 4);
  asio::co_spawn(io_, provider_->serve_stream(*server), asio::detached);
  std::vector<std::string> when_waiting;
  FetchWaiting on_waiting = [&](FetchWait what) {
    if (what != FetchWait::other_fetch || !*writer) return;
    when_waiting = events_->milestones();
    writer->reset();  // the other fetch ends without recording its prefix
  };
  auto r = run_sync(io_, fetch(*receiver_, *client, *root, BlobFormat::hash_seq, {}, {}, {},
                               on_waiting));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(when_waiting.empty()) << "the fetch never waited for the other writer";
  // While it waited, its one request was open at the sender.
  EXPECT_EQ(std::ranges::count_if(when_waiting, [](const std::string& l) {
              return l.starts_with("request ");
            }),
            1);
  EXPECT_EQ(std::ranges::count(when_waiting, std::string("aborted")), 0);
  EXPECT_EQ(std::ranges::count(events_->milestones(), std::string("aborted")), 0);
  ASSERT_TRUE(receiver_->export_blob(film->hash, dir_.path() / "film"));
  EXPECT_EQ(read_file(dir_.path() / "film"), data);
}

TEST_F(Transfer, TwoFetchesOfOneBlobAtOnceBothGetIt) {
  const uint64_t size = 3 * (1 << 20) + 5 * kGroupLen + 17;
  const int64_t midway = response_offset(size, 1 << 20);
  struct Case {
    const char* name;
    int64_t cut_first;
    int64_t cut_second;
  };
  uint32_t seed = 120;
  for (const Case& c : {Case{"neither cut", -1, -1}, Case{"the first cut", midway, -1},
                        Case{"the second cut", -1, midway}}) {
    SCOPED_TRACE(c.name);
    const auto data = test_bytes(size, ++seed);
    const BlobHash h = share_bytes(data);
    auto [client1, server1] = make_pipe(io_.get_executor(), 4);
    auto [client2, server2] = make_pipe(io_.get_executor(), 4);
    FaultStream faulty1(*server1, -1, c.cut_first);
    FaultStream faulty2(*server2, -1, c.cut_second);
    asio::co_spawn(io_, provider_->serve_stream(faulty1), asio::detached);
    asio::co_spawn(io_, provider_->serve_stream(faulty2), asio::detached);
    std::optional<Result<FetchStats>> first, second;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          first.emplace(co_await fetch(*receiver_, *client1, h, BlobFormat::raw));
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          second.emplace(co_await fetch(*receiver_, *client2, h, BlobFormat::raw));
        },
        asio::detached);
    io_.restart();
    io_.run();
    ASSERT_TRUE(first && second);
    // A cut fetch that only waited while the other one wrote the blob reads none of it again
    // (the cut lies in bytes it leaves unread), so it ends done; otherwise it sees the cut.
    auto expect_end = [&](const Result<FetchStats>& r, bool cut, const char* which) {
      SCOPED_TRACE(which);
      if (!cut) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
      } else if (r) {
        EXPECT_EQ(r->blobs_received, 0u);
        EXPECT_EQ(r->blobs_skipped, 1u);
        EXPECT_EQ(r->payload_bytes_read, 0u);
      } else {
        EXPECT_EQ(r.error().code(), Errc::closed) << r.error().message();
      }
    };
    expect_end(*first, c.cut_first >= 0, "first");
    expect_end(*second, c.cut_second >= 0, "second");
    // The cut stream cannot have been the one that brought the blob.
    if (c.cut_first >= 0) {
      EXPECT_TRUE(second->has_value() && second->value().blobs_received == 1);
    }
    if (c.cut_second >= 0) {
      EXPECT_TRUE(first->has_value() && first->value().blobs_received == 1);
    }
    EXPECT_EQ(receiver_->status(h).state, BlobState::complete);
    for (const char* name : {"one", "two"}) {
      const fs::path out = dir_.path() / (std::string(c.name) + " " + name);
      auto exported = receiver_->export_blob_by_move(h, out);
      ASSERT_TRUE(exported) << exported.error().message();
      EXPECT_EQ(read_file(out), data);
    }
    EXPECT_TRUE(fs::is_empty(dir_.path() / "b" / "partial"));
  }
}

// A received blob leaves the store's data folder for its export target and stays present as a
// reference to that file: a second fetch moves nothing, a second export copies from there, and
// once the file changes the blob is absent and travels again.
TEST_F(Transfer, AnExportByMoveKeepsTheBlobPresentUntilItsFileChanges) {
  const uint64_t size = 5 * kGroupLen + 7;
  auto data = test_bytes(size, 91);
  BlobHash h = share_bytes(data);
  ASSERT_TRUE(fetch_via_pipe(h, BlobFormat::raw));
  const fs::path own = dir_.path() / "b" / "data" / (h.to_hex() + ".data");
  ASSERT_TRUE(fs::exists(own));

  const fs::path first = dir_.path() / "first.bin";
  auto moved = receiver_->export_blob_by_move(h, first);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, size);
  EXPECT_EQ(read_file(first), data);
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_EQ(receiver_->status(h).state, BlobState::complete);

  auto again = fetch_via_pipe(h, BlobFormat::raw);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload_bytes_read, 0u);
  const fs::path second = dir_.path() / "second.bin";
  ASSERT_TRUE(receiver_->export_blob_by_move(h, second));
  EXPECT_EQ(read_file(second), data);
  EXPECT_EQ(read_file(first), data);

  auto changed = data;
  changed.push_back(1);  // a new size: file times may not tell two writes close together apart
  write_file(first, changed);
  EXPECT_EQ(receiver_->status(h).state, BlobState::absent);
  EXPECT_FALSE(receiver_->export_blob(h, dir_.path() / "third.bin"));
  again = fetch_via_pipe(h, BlobFormat::raw);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->payload_bytes_read, size);
  ASSERT_TRUE(receiver_->export_blob_by_move(h, dir_.path() / "third.bin"));
  EXPECT_EQ(read_file(dir_.path() / "third.bin"), data);
  EXPECT_EQ(read_file(first), changed);
}

// What must stay in the store is copied instead: a blob a live tag protects (a running send), a
// blob of one group; a target folder that is a link is refused as by export_blob.
TEST_F(Transfer, AnExportByMoveCopiesWhatMustStayAndRefusesLinks) {
  auto data = test_bytes(3 * kGroupLen, 92);
  BlobHash h = share_bytes(data);
  ASSERT_TRUE(fetch_via_pipe(h, BlobFormat::raw));
  const fs::path own = dir_.path() / "b" / "data" / (h.to_hex() + ".data");
  {
    auto tag = receiver_->temp_tag(h, BlobFormat::raw);
    ASSERT_TRUE(tag);
    ASSERT_TRUE(receiver_->export_blob_by_move(h, dir_.path() / "tagged.bin"));
    EXPECT_EQ(read_file(dir_.path() / "tagged.bin"), data);
    EXPECT_TRUE(fs::exists(own));
  }
  auto small = test_bytes(kGroupLen, 93);
  BlobHash hs = share_bytes(small);
  ASSERT_TRUE(fetch_via_pipe(hs, BlobFormat::raw));
  ASSERT_TRUE(receiver_->export_blob_by_move(hs, dir_.path() / "small.bin"));
  EXPECT_EQ(read_file(dir_.path() / "small.bin"), small);
  EXPECT_EQ(receiver_->status(hs).state, BlobState::complete);

  fs::create_directories(dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "linked");
  EXPECT_FALSE(receiver_->export_blob_by_move(h, dir_.path() / "linked" / "x.bin"));
  EXPECT_FALSE(fs::exists(dir_.path() / "real" / "x.bin"));
  EXPECT_TRUE(fs::exists(own));
}

// While the lists of requests held take all the budget they share, the next request whose list
// needs room is answered "unavailable" at once (the device is busy), before its end; once those
// requests are gone the room is there again.
TEST_F(Transfer, ARequestPastTheListsBudgetIsAnsweredBusyAtOnce) {
  provider_->set_resume_list_budget(64 * sizeof(ResumeList::Entry));
  std::vector<CollectionEntry> entries;
  for (int i = 0; i < 100; ++i) {
    BlobHash h;
    h.bytes.fill(static_cast<uint8_t>(i));
    entries.push_back({"f" + std::to_string(i), h});  // absent: the request is never served
  }
  auto root = sender_->create_collection(entries);
  ASSERT_TRUE(root);
  auto tag = sender_->temp_tag(*root, BlobFormat::hash_seq);
  ASSERT_TRUE(tag);
  Request request;
  request.format = BlobFormat::hash_seq;
  request.root = *root;
  for (uint64_t i = 0; i < 40; ++i) request.resume[i] = kSkipBlob;  // room for 64 entries
  const auto bytes = encode_request(request);
  auto answer_of = [](Stream& client) -> asio::awaitable<std::string> {
    std::string all;
    uint8_t buf[256];
    for (;;) {
      auto n = co_await client.read_some(buf);
      if (!n || *n == 0) break;
      all.append(reinterpret_cast<const char*>(buf), *n);
    }
    co_return all;
  };
  auto settle = [&]() -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  };

  auto [held, held_server] = make_pipe(io_.get_executor());
  asio::co_spawn(io_, provider_->serve_stream(*held_server), asio::detached);
  auto [busy, busy_server] = make_pipe(io_.get_executor());
  asio::co_spawn(io_, provider_->serve_stream(*busy_server), asio::detached);
  const std::string refused = run_sync(io_, [&]() -> asio::awaitable<std::string> {
    co_await held->write_all(bytes);  // never finished: its list holds the budget
    co_await settle();
    co_await busy->write_all(bytes);  // never finished either, and answered all the same
    co_return co_await answer_of(*busy);
  }());
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0], static_cast<char>(FrameType::error));
  EXPECT_NE(refused.find(std::string(Provider::kBusyText)), std::string::npos) << refused;

  held->reset();
  auto [later, later_server] = make_pipe(io_.get_executor());
  asio::co_spawn(io_, provider_->serve_stream(*later_server), asio::detached);
  const std::string served = run_sync(io_, [&]() -> asio::awaitable<std::string> {
    co_await settle();
    co_await later->write_all(bytes);
    co_await later->finish();
    co_return co_await answer_of(*later);
  }());
  // Taken in and read: its first blob not skipped is absent, which is the answer.
  EXPECT_EQ(served.find(std::string(Provider::kBusyText)), std::string::npos) << served;
  EXPECT_NE(served.find("is not available"), std::string::npos) << served;
}

// A value has one encoding: a last byte of 0 after others (a zero group written out) is refused
// by every reader of peer bytes, as it is by the ticket's reader.
// Read as it arrives, one byte at a time, a request decodes as it does whole: the same request
// or the same error; and an error that no later byte can undo comes at the byte that makes it.
TEST(RequestReader, DecodesByteByByteAsWholeAndRefusesAsSoonAsItCan) {
  Request resumed;
  resumed.format = BlobFormat::hash_seq;
  resumed.root.bytes.fill(7);
  resumed.resume = {{1, kSkipBlob}, {4, 16384}, {300, 0}};
  const auto good = encode_request(resumed);
  const auto plain = encode_request(Request{});
  auto with = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes.at(at) = value;
    return bytes;
  };
  auto cut = [](const std::vector<uint8_t>& bytes, size_t n) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  };
  auto plus = [](std::vector<uint8_t> bytes, std::vector<uint8_t> more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;  // null: decodes
    bool before_end;    // the error comes before the last byte is in
  };
  const Case cases[] = {
      {"resume list", good, nullptr, false},
      {"no resume list", plain, nullptr, false},
      {"empty", {}, "bad request: too short", false},
      {"wrong version, short", {2, 0, 0}, "bad request: too short", false},
      {"header cut", cut(plain, 34), "bad request: too short", false},
      {"no count", cut(plain, 35), "bad request: malformed resume list", false},
      {"wrong version", plus(with(plain, 0, 2), {1, 2}), "bad request: unknown version", true},
      {"wrong kind", with(plain, 1, 2), "bad request: unknown kind", true},
      {"wrong format", plus(with(plain, 2, 9), {0}), "bad request: unknown format", true},
      {"entry cut", cut(good, good.size() - 1), "bad request: malformed resume list", false},
      {"count too long", plus(cut(plain, 35), {0x80, 0x00}), "bad request: malformed resume list",
       false},
      {"count over 64 bits",
       plus(cut(plain, 35), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0}),
       "bad request: malformed resume list", true},
      {"out of order", plus(cut(plain, 35), {2, 5, 0, 5, 0, 9}),
       "bad request: resume list out of order", true},
      {"trailing", plus(good, {0, 0}), "bad request: trailing bytes", true},
  };
  for (const auto& c : cases) {
    auto whole = decode_request(c.bytes);
    RequestReader reader;
    Result<void> fed;
    size_t taken = 0;
    while (fed && taken < c.bytes.size()) fed = reader.feed(std::span(c.bytes).subspan(taken++, 1));
    const auto parts = fed ? reader.finish() : Result<Request>(std::unexpected(fed.error()));
    if (!c.error) {
      ASSERT_TRUE(whole && parts) << c.name;
      EXPECT_EQ(encode_request(*parts), c.bytes) << c.name;
      EXPECT_EQ(encode_request(*whole), c.bytes) << c.name;
      continue;
    }
    ASSERT_FALSE(whole) << c.name;
    ASSERT_FALSE(parts) << c.name;
    EXPECT_EQ(whole.error().message(), c.error) << c.name;
    EXPECT_EQ(parts.error().message(), c.error) << c.name;
    EXPECT_EQ(!fed && taken < c.bytes.size(), c.before_end) << c.name << " at " << taken;
  }
}

// A list its reader will refuse is checked but not kept; past the length limit nothing more is
// taken.
TEST(RequestReader, DropsAListItWillNotUseAndStopsAtTheLimit) {
  Request request;
  for (uint64_t i = 0; i < 1000; ++i) request.resume[i] = kSkipBlob;
  const auto bytes = encode_request(request);
  RequestReader reader;
  ASSERT_TRUE(reader.feed(std::span(bytes).first(40)));
  ASSERT_TRUE(reader.has_header());
  reader.drop_entries();
  ASSERT_TRUE(reader.feed(std::span(bytes).subspan(40)));
  auto kept = reader.finish();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->resume.empty());
  EXPECT_TRUE(reader.entries_dropped());

  RequestReader limited(100);
  EXPECT_TRUE(limited.feed(std::span(bytes).first(100)));
  auto over = limited.feed(std::span(bytes).subspan(100, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "bad request: too long");
  EXPECT_TRUE(limited.too_long());
}

// For a served root the list is as long as the root at most: an entry whose index cannot exist
// in it (a raw blob has only index 0; a hash sequence of n hashes has 1 + n blobs), or a count
// that says more entries than that, is refused at the byte that makes it, and the list never
// takes room beyond the root's blobs, whatever its count claims. A root not served keeps none.
TEST(RequestReader, RefusesEntriesPastTheRootAsTheyComeAndHoldsNoMoreThanItsBlobs) {
  auto request = [](BlobFormat format, uint64_t count, std::vector<uint64_t> indices) {
    Request header;
    header.format = format;
    auto bytes = encode_request(header);
    bytes.pop_back();  // the empty list's count
    append_varint(bytes, count);
    for (uint64_t i : indices) {
      append_varint(bytes, i);
      append_varint(bytes, kSkipBlob);
    }
    return bytes;
  };
  struct Case {
    const char* name;
    std::optional<uint64_t> blobs;  // what the provider says: nullopt = not served
    std::vector<uint8_t> bytes;
    size_t refused_at;  // bytes taken when refused; 0: all taken
  };
  const Case cases[] = {
      {"a raw blob's entry", 1, request(BlobFormat::raw, 1, {0}), 0},
      {"a raw blob's index 1", 1, request(BlobFormat::raw, 1, {1}), 37},
      {"a raw blob's count of two", 1, request(BlobFormat::raw, 2, {0, 1}), 36},
      {"every blob of a sequence of two", 3, request(BlobFormat::hash_seq, 3, {0, 1, 2}), 0},
      {"a sequence of two's index 3", 3, request(BlobFormat::hash_seq, 2, {1, 3}), 37 + 11},
      {"a count no root has", 3, request(BlobFormat::hash_seq, uint64_t{1} << 32, {0, 1}), 40},
      {"a root not served", std::nullopt,
       request(BlobFormat::hash_seq, uint64_t{1} << 32, {0, 1, 2, 3, 4}), 0},
  };
  for (const auto& c : cases) {
    RequestReader reader(kMaxRequestLen, [&](const Request&) { return c.blobs; });
    Result<void> fed;
    size_t taken = 0;
    while (fed && taken < c.bytes.size()) fed = reader.feed(std::span(c.bytes).subspan(taken++, 1));
    if (c.refused_at == 0) {
      EXPECT_TRUE(fed) << c.name;
      EXPECT_EQ(reader.entries_dropped(), !c.blobs) << c.name;
      if (c.blobs) {
        EXPECT_LE(reader.header().resume.capacity(), *c.blobs) << c.name;
      }
      continue;
    }
    ASSERT_FALSE(fed) << c.name;
    EXPECT_EQ(fed.error().message(), "bad request: resume entry past the last blob") << c.name;
    EXPECT_EQ(taken, c.refused_at) << c.name;
  }
}

// The lists of all requests share one budget: a reader takes room before its list grows and
// gives it back when it goes; one whose list would pass the budget is refused (and says so),
// while another that fits still comes in.
TEST(RequestReader, ListsShareOneBudgetAndGiveTheirRoomBack) {
  ResumeBudget budget(64 * sizeof(ResumeList::Entry));
  Request request;
  request.format = BlobFormat::hash_seq;
  for (uint64_t i = 0; i < 40; ++i) request.resume[i] = kSkipBlob;
  const auto bytes = encode_request(request);
  const auto blobs_of = [](const Request&) { return std::optional<uint64_t>(1000); };
  {
    RequestReader first(kMaxRequestLen, blobs_of, &budget);
    ASSERT_TRUE(first.feed(bytes));  // room for 64 entries, all the budget has
    EXPECT_EQ(budget.held(), budget.limit());
    RequestReader second(kMaxRequestLen, blobs_of, &budget);
    auto refused = second.feed(bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), Errc::refused);
    EXPECT_TRUE(second.over_budget());
    auto kept = first.finish();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->resume, request.resume);
    EXPECT_EQ(budget.held(), budget.limit());  // held while the request is served
  }
  EXPECT_EQ(budget.held(), 0u);
  RequestReader third(kMaxRequestLen, blobs_of, &budget);
  EXPECT_TRUE(third.feed(bytes));
}

TEST(WireReaders, RefuseOverlongVarints) {
  const std::pair<std::vector<uint8_t>, std::optional<uint64_t>> varints[] = {
      {{0x00}, 0},        {{0x7f}, 127},      {{0x80, 0x01}, 128},
      {{0x80, 0x00}, {}}, {{0xff, 0x00}, {}}, {{0x80, 0x80, 0x00}, {}},
      {{0x80}, {}},
  };
  for (const auto& [bytes, value] : varints) {
    size_t pos = 0;
    EXPECT_EQ(read_varint(bytes, pos), value) << ::testing::PrintToString(bytes);
  }

  Request request;
  request.resume[3] = 16384;
  const auto good = encode_request(request);
  ASSERT_TRUE(decode_request(good));
  // The resume count (1) written as two bytes.
  std::vector<uint8_t> overlong(good.begin(), good.begin() + 35);
  overlong.insert(overlong.end(), {0x81, 0x00});
  overlong.insert(overlong.end(), good.begin() + 36, good.end());
  auto refused = decode_request(overlong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Errc::protocol);

  const std::vector<CollectionEntry> entries{{"a.txt", BlobHash{}}};
  const auto meta = encode_collection_meta(entries);
  ASSERT_TRUE(decode_collection_names(meta));
  std::vector<uint8_t> long_meta(meta.begin(), meta.begin() + 13);  // "CollectionV0."
  long_meta.insert(long_meta.end(), {0x81, 0x00});                  // one name
  long_meta.insert(long_meta.end(), meta.begin() + 14, meta.end());
  EXPECT_FALSE(decode_collection_names(long_meta));
  std::vector<uint8_t> long_name(meta.begin(), meta.begin() + 14);
  long_name.insert(long_name.end(), {0x85, 0x00});  // a name of five bytes
  long_name.insert(long_name.end(), meta.begin() + 15, meta.end());
  EXPECT_FALSE(decode_collection_names(long_name));
}

}  // namespace
}  // namespace bc::blobs
