#pragma once

// The shared pool of verified LAN peer connections as the delivery side sees it, and the ways
// to reach one peer (`LanPeerCandidate`). The pool itself is built by the LAN side; this header
// is the interface the coordinator works against, so that deliveries, the peer snapshot and
// the stop of the LAN side do not depend on how connections are made.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/records/transfer_manifest.hpp"
#include "core/temporary/receipt.hpp"

namespace vessly::lan {

// A peer's socket address: an IPv4 address and port, or an IPv6 address (with its scope id,
// which the address carries), port and flow info.
struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  std::uint32_t flow_info = 0;  // IPv6 only; 0 for IPv4

  // Same family, address (and scope id), port, and for IPv6 the same flow info.
  bool operator==(const SocketAddress& other) const noexcept;
};

// The local network interface through which a peer is reached.
struct NetworkInterface {
  std::string name;
  std::uint32_t index = 0;

  bool operator==(const NetworkInterface&) const = default;
};

// One way to reach one LAN peer. One device may have several. Plain values: equal when all
// four fields are equal.
struct LanPeerCandidate {
  std::string device_id;                      // the peer's device id, a canonical UUID text
  std::optional<NetworkInterface> interface;  // none when no interface is bound
  SocketAddress endpoint;
  std::optional<boost::asio::ip::address> source;  // local source address, when one is chosen

  bool operator==(const LanPeerCandidate&) const = default;
};

// For hash sets of candidates (dropping duplicates while keeping the first).
struct LanPeerCandidateHash {
  std::size_t operator()(const LanPeerCandidate& candidate) const noexcept;
};

// The pool of verified peer connections. Shared by the LAN runtime, the coordinator's LAN link
// and the deliveries running on it; used on the runtime thread only.
class LanPool {
 public:
  virtual ~LanPool() = default;

  // The pool's own token, cancelled when the pool is shut down. Callers only ask whether it
  // is cancelled.
  virtual const CancellationToken& token() const noexcept = 0;

  // Cancels the pool, closes every connection and returns once their tasks have ended.
  // Reports nothing.
  virtual boost::asio::awaitable<void> shutdown() = 0;

  // One candidate per pool entry that is not cancelled and whose text or file connection is
  // still usable, in the pool's order of peers; the entries are copied under the pool's lock
  // and each entry's fields under its own. Never waits, never fails.
  virtual std::vector<LanPeerCandidate> usable_candidates() = 0;

  // Delivers one transfer to one device through its candidates (all of one device): creates
  // it there, sends the payload from the offset the peer reports (`payload` for a file or
  // image), completes it. The peer's final receipt when it is "completed", "pinned" or
  // "saved"; "EXPIRED" for any other final status; "CANCELLED" when the pool or `token` is
  // cancelled; "no LAN endpoint" without candidates; every other failure as its error.
  virtual boost::asio::awaitable<Result<Receipt>> send_transfer_to_peer(
      std::vector<LanPeerCandidate> candidates, TransferManifest manifest, CancellationToken token,
      std::optional<std::filesystem::path> payload) = 0;
};

// Shuts `pool` down and waits for it (see `LanPool::shutdown`).
boost::asio::awaitable<void> shutdown_lan_pool(LanPool& pool);

}  // namespace vessly::lan
