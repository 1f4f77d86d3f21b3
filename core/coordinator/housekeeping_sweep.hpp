#pragma once

// The clean-up that the housekeeping loop runs on a coordinator at most every 30 seconds.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/base/error.hpp"
#include "core/coordinator/coordinator.hpp"

namespace vessly {

// Settled deliveries are kept this long after their first acknowledgement.
inline constexpr std::int64_t kDeliveryRetentionSeconds = 86'400;

// In one transaction on the coordinator's pool: deletes the cached server items that have
// expired (at or before now), then the peer and failed rows of deliveries settled with a first
// acknowledgement at least a day old, then those deliveries; the time is read from the
// coordinator's clock for each statement. On success fires `changed`; on any failure the
// transaction is rolled back and the error returned, and nothing is fired.
boost::asio::awaitable<Result<void>> sweep_expired_records(Coordinator& coordinator);

// The whole clean-up of one runtime's coordinator: the temporary store's sweep and, when it
// succeeded, `sweep_expired_records`. Returns the first failure (nothing after it runs).
boost::asio::awaitable<Result<void>> sweep_coordinator(Coordinator& coordinator);

}  // namespace vessly
