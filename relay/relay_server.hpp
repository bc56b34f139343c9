// The relay server: accepts endpoints over TLS on TCP, makes each prove its Ed25519 key, and
// forwards the datagrams they address to other connected endpoints by id. The datagrams are
// QUIC packets encrypted end to end; the relay only reads the destination id in front of them.
//
// Each client gets a reader thread (handshake, proof of key, forwarding what it sends) and a
// writer thread (draining what others sent it). Limits per client: a send rate, paced by
// reading no faster than it allows (the excess waits in the client's own TCP buffers), and a
// cap on bytes queued towards it, beyond which datagrams for it are dropped as a congested UDP
// path would drop them. A client that proves nothing within the handshake timeout is dropped.
// A second connection with an already connected id replaces the first.
//
// The relay is also the lookup service for address records (p2p/address_record.hpp): it keeps
// the latest fresh record each client published under its own proven id (checked: signature,
// id, freshness; at most max_records, expired ones evicted first) and answers lookups by id from
// any authenticated client.
#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/identity.hpp"

namespace bc::p2p::detail {
class TlsIdentity;
}

namespace bc::relay {

struct RelayServerOptions {
  explicit RelayServerOptions(p2p::SecretKey k) : key(std::move(k)) {}

  p2p::SecretKey key;
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::loopback(), 0};
  // Bytes per second one client may send; 0 means no limit.
  std::uint64_t max_rate = 16ull << 20;
  // Bytes waiting to be written to one client before datagrams for it are dropped.
  std::size_t max_queued = 4 << 20;
  std::size_t max_clients = 1024;
  // Address records kept at once.
  std::size_t max_records = 65536;
  // Time for the TLS handshake and the proof of key together.
  std::chrono::milliseconds handshake_timeout{10'000};
};

struct RelayStats {
  std::uint64_t forwarded = 0;       // datagrams handed to a connected destination
  std::uint64_t dropped = 0;         // no such destination, or its queue was full
  std::uint64_t refused = 0;         // clients that did not prove their key
  std::uint64_t authenticated = 0;   // clients that did
  std::uint64_t records_published = 0;
  std::uint64_t records_refused = 0;  // not the sender's own, badly signed, stale, or no room
  std::uint64_t lookups = 0;
};

class RelayServer {
 public:
  static p2p::Result<std::unique_ptr<RelayServer>> start(RelayServerOptions options);
  ~RelayServer();

  asio::ip::tcp::endpoint local() const { return local_; }
  // "relay://<ip>:<port>/<key>" for endpoints to use.
  std::string url() const;
  RelayStats stats() const;
  // Closes the listening socket and every client, and waits for their threads. Idempotent.
  void stop();

 private:
  struct Client;
  explicit RelayServer(RelayServerOptions options);
  void accept_loop();
  void serve(const std::shared_ptr<Client>& c);
  void forward(const p2p::EndpointId& from, std::span<const std::uint8_t> payload);
  void publish(const p2p::EndpointId& from, std::span<const std::uint8_t> record);
  void answer_lookup(Client& asker, std::span<const std::uint8_t> payload);
  void reap();

  RelayServerOptions options_;
  std::unique_ptr<p2p::detail::TlsIdentity> identity_;
  int listen_fd_ = -1;
  asio::ip::tcp::endpoint local_;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  struct StoredRecord {
    std::int64_t issued = 0;
    std::vector<std::uint8_t> bytes;
  };

  mutable std::mutex mutex_;  // guards clients_, by_id_, records_ and stats_
  std::vector<std::shared_ptr<Client>> clients_;
  std::unordered_map<p2p::EndpointId, std::shared_ptr<Client>> by_id_;
  std::unordered_map<p2p::EndpointId, StoredRecord> records_;
  std::atomic<std::uint64_t> forwarded_{0}, dropped_{0};  // stats_ holds the rest
  RelayStats stats_;
};

}  // namespace bc::relay
