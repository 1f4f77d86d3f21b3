#pragma once

// Sending one outgoing temporary transfer to one peer device over the pool: a lease of the
// peer's text slot (for a text) or file slot, then the sender's half of the LAN protocol on the
// leased connection: the transfer's state at the peer, its creation from the manifest, the
// payload in chunks of at most 1,000,000 bytes from the offset the peer reports (so an
// interrupted transfer resumes where the peer stopped), and the completion. No retries: every
// failure ends the call, and whoever called decides what comes next.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/cancellation.hpp"
#include "core/base/error.hpp"
#include "core/lan/pool/connection_pool.hpp"
#include "core/lan/pool/lan_pool.hpp"
#include "core/records/transfer_manifest.hpp"
#include "core/temporary/receipt.hpp"

namespace vessly::lan {

// The largest chunk sent in one request; every chunk but the last is exactly this long.
inline constexpr std::int64_t kPeerChunkBytes = 1'000'000;

// The peer's final receipt, only when its status is "completed", "pinned" or "saved" (a peer
// that already holds the whole transfer gets no chunks); the code error "EXPIRED" when the peer
// gave the transfer up or ends it in another status. `routes` are the ways to reach one device
// ("no LAN endpoint" without any, "different LAN devices" when they name several); `payload`
// is the file of a file or image. The pool's, the peer entry's and `token`'s cancellation end
// it with "CANCELLED". After success or an error the peer answered with a code, the connection
// stays in the pool while usable; after any other failure it is discarded and the pool records
// "cancelled" (a token fired) or "request". Dropping the call discards the connection too.
boost::asio::awaitable<Result<Receipt>> send_transfer_to_peer(
    std::shared_ptr<ConnectionPool> pool, std::vector<LanRoute> routes, TransferManifest manifest,
    std::optional<std::filesystem::path> payload, CancellationToken token);

}  // namespace vessly::lan
