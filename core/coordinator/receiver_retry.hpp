#pragma once

// The receiver retry: a temporary item this device sent goes again, straight over the LAN, to
// the devices of the account whose earlier delivery of it failed and that the LAN offers now.
// It works only from the delivery records and the LAN's current peers, never through the
// account server, one device after the other.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/clock.hpp"
#include "core/base/error.hpp"
#include "core/coordinator/coordinator.hpp"

namespace vessly {

// The item is not a "local:" id of this device's transfers.
inline constexpr char kTextNotLocalLanSend[] = "此条目不是本机局域网发送记录";
// The transfer's expiry has come.
inline constexpr char kTextTemporaryExpired[] = "临时内容已过期";
// The LAN services do not run.
inline constexpr char kTextLanUnavailable[] = "局域网暂不可用";
// None of the failed devices is among the LAN's peers now.
inline constexpr char kTextNoDeviceToRetry[] = "未找到待重试设备，请稍后重试";
// The LAN was taken down or set up anew during the retry.
inline constexpr char kTextLanRetryReconfigured[] = "局域网配置已更新，请重试";

// Sends the transfer of `item_id` ("local:" and the transfer id) again to each failed device
// that the LAN peer snapshot offers (all its routes in one send, devices in ascending order),
// records each that took it as delivered by the LAN (its failure row goes), wakes the change
// notification and returns the delivery counts afterwards. A device that cannot be reached or
// does not take it stays failed, silently. "账号已退出" once the coordinator stopped; the
// transfer's load error; "临时内容已过期" at or after its expiry; "局域网暂不可用" without a LAN
// link; "未找到待重试设备，请稍后重试" when no failed device is reachable; "局域网配置已更新，
// 请重试" when the link's token fires meanwhile (devices handled before keep their records).
// `clock` (for the snapshot's wait) must outlive the call.
boost::asio::awaitable<Result<DeliveryCounts>> retry_receivers(
    std::shared_ptr<Coordinator> coordinator, std::string item_id, Clock& clock = real_clock());

// The command's reply: {"received_count": n, "failed_peers": [...]}.
nlohmann::json retry_reply_json(const DeliveryCounts& counts);

}  // namespace vessly
