#pragma once

// `LanLink`: what the coordinator holds while the LAN side runs. The LAN runtime installs one
// in the coordinator's LAN slot when its services are up and takes it out (through
// `Coordinator::cancel_coordinator`) when it stops them or sets them up anew. Deliveries and
// searches copy the link and work on the copy; its token tells them that the link is gone.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/lan/pool/lan_pool.hpp"

namespace vessly::lan {

// The LAN search over the running discovery and presence services.
class LanPeerSearch {
 public:
  virtual ~LanPeerSearch() = default;

  // A new search: at once the candidates known from discovery and from the server's presence
  // hints when there are any; otherwise it waits until discovery finds some, or returns an
  // empty list 1.5 seconds after it was called. "CANCELLED" when `token` is cancelled first.
  // Takes no lock of the caller's.
  virtual boost::asio::awaitable<Result<std::vector<LanPeerCandidate>>> search(
      CancellationToken token) = 0;
};

// The device's LAN identity as the link carries it. The coordinator copies it along; the LAN
// device search reads this device's own id to leave it out of its result.
struct LanLinkIdentity {
  std::string device_id;  // this device's id, a canonical UUID text
};

struct LanLink {
  LanLinkIdentity identity;
  // The hook that starts LAN searches.
  std::shared_ptr<LanPeerSearch> peer_search;
  // Cancelled by the LAN runtime, and by the coordinator when it takes the link out.
  CancellationToken token;
  std::shared_ptr<LanPool> pool;
};

}  // namespace vessly::lan
