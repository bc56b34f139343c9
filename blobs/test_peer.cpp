// A blob store peer in a process of its own, for tests and benchmarks. Commands:
//   serve <store> <flip_at> <cut_at> <path>   share a file (raw) or a folder (collection) on
//       127.0.0.1, print "<port> <format> <hash>", then one line per finished request
//       ("completed <payload bytes>" or "aborted"); flip_at / cut_at (-1: off) corrupt or cut each
//       response at that byte offset. Runs until its stdin closes.
//   fetch <store> <port> <format> <hash> <target>   fetch and export (a folder for a collection),
//       print "ok <payload bytes>" or "error <message>"; target "-" fetches without exporting.
//   serve-p2p <store> <flip_at> <path>   as serve, over the peer-to-peer endpoint bound to
//       127.0.0.1; prints "<format> <hash> <peer address>" (the address in its one-line form).
//   fetch-p2p <store> <format> <hash> <target> <peer address...>   as fetch, over the endpoint.
//   hold <store>   open the store, print "ready", keep it open until stdin closes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "blobs/fault_stream.hpp"
#include "blobs/fetch.hpp"
#include "blobs/p2p_stream.hpp"
#include "blobs/protocol.hpp"
#include "blobs/provider.hpp"
#include "blobs/store.hpp"
#include "blobs/tcp_stream.hpp"
#include "p2p/address.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/router.hpp"

using namespace bc::blobs;
namespace fs = std::filesystem;

namespace {

// Writes straight to the descriptor, so a parent reading through a pipe gets the line at once
// instead of when a stdio buffer is flushed. Line and newline go out in one call.
void say(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(1, l.data(), l.size());
}

// Each request gets an observer of its own that reports only the outcome. Start and progress stay
// silent because the parent expects one line per finished request.
struct PrintingEvents : ProviderEvents {
  struct Observer : RequestObserver {
    void started(uint64_t, const BlobHash&, uint64_t) override {}
    void progress(uint64_t) override {}
    void completed(const TransferStats& s) override {
      say("completed " + std::to_string(s.payload_bytes));
    }
    void aborted(const TransferStats&) override { say("aborted"); }
  };
  std::shared_ptr<RequestObserver> get_request(uint64_t, const BlobHash&, BlobFormat) override {
    return std::make_shared<Observer>();
  }
};

// Closes the io_context once stdin reaches its end.
void stop_on_stdin_end(asio::io_context& io) {
  // The blocking read needs its own thread so that io can keep running on the main one. The thread
  // is detached and holds io by reference, so io must stay alive until the thread is done with it.
  std::thread([&io] {
    char buf[64];
    // Input is discarded, as only its end matters. A read error returns -1 and ends the loop too.
    while (::read(0, buf, sizeof buf) > 0) {
    }
    // Stopping from another thread is allowed, and it makes run return although an accept is still
    // pending.
    io.stop();
  }).detach();
}

// Takes provider and socket by value so that the coroutine owns them for as long as it runs.
// faulty refers to *stream, so stream is declared first and destroyed last.
asio::awaitable<void> serve_one(std::shared_ptr<Provider> provider, asio::ip::tcp::socket socket,
                                int64_t flip_at, int64_t cut_at) {
  auto stream = make_tcp_stream(std::move(socket));
  FaultStream faulty(*stream, flip_at, cut_at);
  co_await provider->serve_stream(faulty);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor,
                                  std::shared_ptr<Provider> provider, int64_t flip_at,
                                  int64_t cut_at) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    // Spawned and not awaited, so the loop accepts the next client at once and several transfers
    // can interleave on the one thread that runs io.
    asio::co_spawn(acceptor.get_executor(), serve_one(provider, std::move(socket), flip_at, cut_at),
                   asio::detached);
  }
}

struct Share {
  std::shared_ptr<Store> store;
  BlobHash root;
  BlobFormat format = BlobFormat::raw;
  TempTag tag;
};

// Imports a file (raw) or a folder (collection) and tags it.
std::optional<Share> share(const fs::path& store_dir, const fs::path& path) {
  auto store = Store::open(store_dir);
  // Every failure returned in this function is printed here first, so callers only have to return
  // their exit code on nullopt.
  if (!store) {
    say("error " + store.error().message());
    return std::nullopt;
  }
  BlobHash root;
  BlobFormat format = BlobFormat::raw;
  if (fs::is_directory(path)) {
    std::vector<fs::path> files;
    // Walks subfolders as well, but collects regular files only, so an empty folder leaves no
    // entry in the collection.
    for (auto& e : fs::recursive_directory_iterator(path))
      if (e.is_regular_file()) files.push_back(e.path());
    // Directory iteration has no specified order. Sorting lists the same tree the same way on each
    // run.
    std::sort(files.begin(), files.end());
    auto imported = (*store)->import_files(files);
    if (!imported) {
      say("error " + imported.error().message());
      return std::nullopt;
    }
    std::vector<CollectionEntry> entries;
    // Pairs files[i] with (*imported)[i], which relies on results coming back in the order of the
    // input. Names are relative to the shared folder and use forward slashes: sharing photos with
    // photos/a/b.jpg inside gives a/b.jpg.
    for (size_t i = 0; i < files.size(); ++i)
      entries.push_back({fs::relative(files[i], path).generic_string(), (*imported)[i].hash});
    auto r = (*store)->create_collection(entries);
    if (!r) {
      say("error " + r.error().message());
      return std::nullopt;
    }
    root = *r;
    // The root is now the hash of the collection and not of a file, so the format has to change
    // with it; both are printed for the fetching side.
    format = BlobFormat::hash_seq;
  } else {
    auto r = (*store)->import_file(path);
    if (!r) {
      say("error " + r.error().message());
      return std::nullopt;
    }
    root = r->hash;
  }
  // Done after both branches, because the tag needs the final root and format.
  auto tag = (*store)->temp_tag(root, format);
  if (!tag) {
    say("error " + tag.error().message());
    return std::nullopt;
  }
  return Share{*store, root, format, std::move(*tag)};
}

int serve(const fs::path& store_dir, int64_t flip_at, int64_t cut_at, const fs::path& path) {
  auto shared = share(store_dir, path);
  if (!shared) return 1;
  auto& store = shared->store;
  BlobHash root = shared->root;
  BlobFormat format = shared->format;
  asio::io_context io;
  // Port 0 lets the system choose a free port, so parallel runs do not collide. This constructor
  // opens, binds and listens in one step.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto provider = std::make_shared<Provider>(store, std::make_shared<PrintingEvents>());
  // The acceptor already listens here, so a client may connect as soon as it reads the line, even
  // before accept_loop has started.
  say(std::to_string(acceptor.local_endpoint().port()) + " " +
      std::to_string(static_cast<int>(format)) + " " + root.to_hex());
  asio::co_spawn(io, accept_loop(acceptor, provider, flip_at, cut_at), asio::detached);
  stop_on_stdin_end(io);
  io.run();
  return 0;
}

// Each stream of a connection, served through the fault injector.
asio::awaitable<bc::p2p::Result<void>> serve_faulty(std::shared_ptr<Provider> provider,
                                                    bc::p2p::Connection connection,
                                                    int64_t flip_at) {
  auto conn = make_p2p_connection(std::move(connection));
  for (;;) {
    auto stream = co_await conn->accept_bi();
    // A failed accept is taken as the end of the connection, so the handler reports success.
    if (!stream) co_return bc::p2p::Result<void>{};
    // A new injector for each stream makes the offset count from the start of each response. The
    // -1 turns cutting off, as serve-p2p has no argument for it.
    FaultStream faulty(**stream, flip_at, -1);
    // Awaited in place, so the streams of one connection are served one after another, unlike the
    // TCP connections in accept_loop.
    co_await provider->serve_stream(faulty);
  }
}

int serve_p2p(const fs::path& store_dir, int64_t flip_at, const fs::path& path) {
  auto shared = share(store_dir, path);
  if (!shared) return 1;
  asio::io_context io;
  bc::p2p::EndpointOptions options(bc::p2p::SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  auto endpoint = bc::p2p::Endpoint::bind(io.get_executor(), std::move(options));
  if (!endpoint) {
    say("error " + endpoint.error().message);
    return 1;
  }
  auto provider = std::make_shared<Provider>(shared->store, std::make_shared<PrintingEvents>());
  bc::p2p::Router router(*endpoint);
  // The handler captures provider by value and so shares ownership of it. With a negative flip_at
  // the connection goes to serve_p2p_connection, and the fault injector is not involved at all.
  router.accept(std::string(kTransferProtocolName), [provider, flip_at](bc::p2p::Connection c) {
    if (flip_at >= 0) return serve_faulty(provider, std::move(c), flip_at);
    return serve_p2p_connection(provider, std::move(c));
  });
  // Started only after the handler is registered, and before the address is printed, so a peer
  // that reads the line finds the protocol being served.
  router.start();
  say(std::to_string(static_cast<int>(shared->format)) + " " + shared->root.to_hex() + " " +
      bc::p2p::format_peer_address(endpoint->address()));
  stop_on_stdin_end(io);
  io.run();
  return 0;
}

// store is held by reference and has to outlive the coroutine; fetch_command ensures that by
// keeping it until io.run has returned. hash and target are copies owned by the coroutine.
asio::awaitable<Result<uint64_t>> fetch_and_export(Store& store, uint16_t port, BlobFormat format,
                                                   BlobHash hash, fs::path target) {
  auto stream = co_await tcp_connect({asio::ip::make_address("127.0.0.1"), port});
  if (!stream) co_return std::unexpected(stream.error());
  auto stats = co_await fetch(store, **stream, hash, format);
  if (!stats) co_return std::unexpected(stats.error());
  if (target == "-") {
    // Fetch only.
  } else if (format == BlobFormat::raw) {
    auto e = store.export_blob(hash, target);
    if (!e) co_return std::unexpected(e.error());
  } else {
    // The export works from the local store, not from the stream: the fetched collection is read
    // back to learn the name and hash of each file.
    auto entries = store.read_collection(hash);
    if (!entries) co_return std::unexpected(entries.error());
    for (auto& entry : *entries) {
      fs::path dest = target / entry.name;
      std::error_code ec;
      // An entry named a/b.jpg needs the folder a below target before it can be written.
      fs::create_directories(dest.parent_path(), ec);
      auto e = store.export_blob(entry.hash, dest);
      // The first failure ends the export; files written before it stay in place.
      if (!e) co_return std::unexpected(e.error());
    }
  }
  co_return stats->payload_bytes_read;
}

asio::awaitable<Result<uint64_t>> fetch_p2p_and_export(Store& store, bc::p2p::Endpoint& endpoint,
                                                       bc::p2p::PeerAddress address,
                                                       BlobFormat format, BlobHash hash,
                                                       fs::path target) {
  auto conn = co_await endpoint.connect(address, std::string(kTransferProtocolName));
  if (!conn) co_return fail(Errc::closed, conn.error().message);
  // conn is not moved from here, because it is still needed for the close below.
  auto blobs_conn = make_p2p_connection(*conn);
  auto stats = co_await fetch(store, *blobs_conn, hash, format);
  // The connection and the endpoint are closed before stats is examined, so a failed fetch shuts
  // them down as well.
  conn->close(0, "done");
  co_await endpoint.close();
  if (!stats) co_return std::unexpected(stats.error());
  if (target != "-") {
    auto e = store.export_blob(hash, target);
    if (!e) co_return std::unexpected(e.error());
  }
  co_return stats->payload_bytes_read;
}

int fetch_p2p_command(const fs::path& store_dir, BlobFormat format, BlobHash hash,
                      const fs::path& target, const std::string& address_text) {
  auto store = Store::open(store_dir);
  auto address = bc::p2p::parse_peer_address(address_text);
  if (!store || !address) {
    say("error cannot open the store or read the address");
    return 1;
  }
  asio::io_context io;
  bc::p2p::EndpointOptions options(bc::p2p::SecretKey::generate());
  options.bind_addresses = {{asio::ip::make_address("127.0.0.1"), 0}};
  auto endpoint = bc::p2p::Endpoint::bind(io.get_executor(), std::move(options));
  if (!endpoint) {
    say("error " + endpoint.error().message);
    return 1;
  }
  // Empty until the coroutine's completion handler runs, which tells a run that ended without an
  // outcome from a fetch that returned an error.
  std::optional<Result<uint64_t>> result;
  asio::co_spawn(io, fetch_p2p_and_export(**store, *endpoint, *address, format, hash, target),
                 [&](std::exception_ptr, Result<uint64_t> r) {
                   result = std::move(r);
                   // run would otherwise go on for as long as the endpoint has work pending on io.
                   // Stopping comes after result is stored, since the code below reads it.
                   io.stop();
                 });
  io.run();
  if (!result || !*result) {
    say("error " + (result ? (*result).error().message() : std::string("no result")));
    return 1;
  }
  say("ok " + std::to_string(**result));
  return 0;
}

int fetch_command(const fs::path& store_dir, uint16_t port, BlobFormat format, BlobHash hash,
                  const fs::path& target) {
  // Declared before io and so destroyed after it: anything io still holds at that point cannot
  // outlive the store it refers to.
  auto store = Store::open(store_dir);
  if (!store) {
    say("error " + store.error().message());
    return 1;
  }
  asio::io_context io;
  std::optional<Result<uint64_t>> result;
  asio::co_spawn(io, fetch_and_export(**store, port, format, hash, target),
                 [&](std::exception_ptr, Result<uint64_t> r) { result = std::move(r); });
  // Needs no stop, unlike the peer-to-peer variant: the coroutine is the only work this function
  // gives io, so run returns when it ends.
  io.run();
  if (!result || !*result) {
    say("error " + (result ? (*result).error().message() : std::string("no result")));
    return 1;
  }
  say("ok " + std::to_string(**result));
  return 0;
}

}  // namespace

// A command is chosen by its name together with its number of arguments, so a wrong count ends at
// the usage line. The exit code is 0 on success, 1 when the operation failed and 2 for an
// unreadable hash or an unknown command line.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "serve")
    return serve(a[1], std::stoll(a[2]), std::stoll(a[3]), a[4]);
  if (a.size() == 4 && a[0] == "serve-p2p") return serve_p2p(a[1], std::stoll(a[2]), a[3]);
  if (a.size() == 6 && a[0] == "fetch") {
    auto hash = BlobHash::from_hex(a[4]);
    if (!hash) return 2;
    // The format arrives as the number that serve printed and is cast straight back to the enum.
    return fetch_command(a[1], static_cast<uint16_t>(std::stoi(a[2])),
                         static_cast<BlobFormat>(std::stoi(a[3])), *hash, a[5]);
  }
  if (a.size() >= 6 && a[0] == "fetch-p2p") {
    auto hash = BlobHash::from_hex(a[3]);
    if (!hash) return 2;
    std::string address;
    // The address may contain spaces and so arrive split over several arguments. Those from a[5]
    // on are joined again with single spaces: x, y and z become "x y z".
    for (size_t i = 5; i < a.size(); ++i) address += (i > 5 ? " " : "") + a[i];
    return fetch_p2p_command(a[1], static_cast<BlobFormat>(std::stoi(a[2])), *hash, a[4], address);
  }
  if (a.size() == 2 && a[0] == "hold") {
    auto store = Store::open(a[1]);
    if (!store) {
      say("error " + store.error().message());
      return 1;
    }
    // Printed only after the open succeeded, so a parent that reads it knows the store is held.
    // The store stays open because its handle lives until this block returns.
    say("ready");
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
  }
  std::cerr << "usage: bc_blobs_peer serve|fetch|hold ...\n";
  return 2;
}
