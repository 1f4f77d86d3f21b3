#include "src/lan/identity_check.hpp"

#include <utility>

#include "core/lan/identity/device_certificate.hpp"
#include "core/lan/identity/device_key.hpp"
#include "core/lan/identity/identity_files.hpp"

namespace vessly::lan {
namespace {

bool needs_login(const Error& error) {
  return error.task_status() && error.task_status()->state == api::kStateNeedsLogin;
}

// Whether the text's first character other than white space opens an object.
bool is_object_text(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

bool same_pins(const DeviceEnrollment& enrollment, std::string_view instance_id,
               std::string_view ca_pem) {
  return enrollment.instance_id == instance_id && enrollment.ca_pem == ca_pem;
}

// The trust refresh: the bundle replaces the enrollment's trust members when it comes from
// the pinned instance with the pinned CA; a bundle from elsewhere, a revoked own certificate
// or a session the server no longer accepts suspends the identity. Every other outcome
// changes nothing.
boost::asio::awaitable<void> refresh_trust(IdentityState& state,
                                           const IdentityCheckContext& context) {
  Result<std::string> reply = co_await api::request_json_text(
      context.session, "GET", kPathDeviceTrust, std::nullopt, context.token);
  PublicIdentity& identity = *state.identity;
  if (!reply) {
    if (needs_login(reply.error())) {
      identity.suspended = true;
      state.enroll_now = false;
    }
    co_return;
  }
  Result<DeviceTrust> trust = parse_device_trust(*reply);
  if (!trust) co_return;
  DeviceEnrollment& enrollment = identity.enrollment;
  if (!same_pins(enrollment, trust->instance_id, trust->ca_pem)) {
    identity.suspended = true;
    state.enroll_now = false;
    co_return;
  }
  enrollment.instance_id = std::move(trust->instance_id);
  enrollment.ca_pem = std::move(trust->ca_pem);
  enrollment.revoked_serials = std::move(trust->revoked_serials);
  enrollment.server_time = trust->server_time;
  if (certificate_serial_revoked(enrollment)) {
    identity.suspended = true;
    state.enroll_now = false;
  }
}

// The enrollment's exchange and checks; the accepted enrollment, or the failure.
boost::asio::awaitable<Result<DeviceEnrollment>> request_enrollment(
    const IdentityState& state, const IdentityCheckContext& context) {
  Result<nlohmann::json> body = enrollment_request(context.device_id, context.device_key);
  if (!body) co_return body.error();
  Result<std::string> reply = co_await api::request_json_text(
      context.session, "POST", kPathDeviceEnroll, std::move(*body), context.token);
  if (!reply) co_return reply.error();
  if (!is_object_text(*reply)) co_return Error(kTextEnrollmentNotObject);
  Result<DeviceEnrollment> enrollment = parse_device_enrollment(*reply);
  if (!enrollment) co_return enrollment.error();
  if (state.identity &&
      !same_pins(state.identity->enrollment, enrollment->instance_id, enrollment->ca_pem)) {
    co_return Error(kTextServerIdentityChanged);
  }
  Result<void> usable = context.usable(*enrollment);
  if (!usable) co_return usable.error();
  co_return std::move(*enrollment);
}

boost::asio::awaitable<void> enroll(IdentityState& state, const IdentityCheckContext& context) {
  Result<DeviceEnrollment> enrollment = co_await request_enrollment(state, context);
  if (!enrollment) {
    // The identity stays as it was, and so does force_enroll: the schedule tries again.
    if (needs_login(enrollment.error()) ||
        enrollment.error().text() == kTextServerIdentityChanged) {
      state.suspend_requested = true;
    }
    co_return;
  }
  PublicIdentity accepted;
  accepted.enrollment = std::move(*enrollment);
  accepted.suspended = false;
  accepted.session_fingerprint = context.session_fingerprint;
  state.identity = std::move(accepted);
  state.force_enroll = false;
}

auto write_identity_job(std::filesystem::path path, PublicIdentity identity) {
  return [path = std::move(path), identity = std::move(identity)] {
    return write_public_identity_file(path, identity);
  };
}

}  // namespace

Result<nlohmann::json> enrollment_request(std::string_view device_id, std::string_view key) {
  Result<std::string> request = make_certificate_request(key);
  if (!request) return request.error();
  nlohmann::json body = nlohmann::json::object();
  body["device_id"] = std::string(device_id);
  body["csr_pem"] = std::move(*request);
  return body;
}

boost::asio::awaitable<bool> check_device_identity(IdentityState& state,
                                                   const IdentityCheckContext& context) {
  state.enroll_now = false;
  // A suspended identity asks the server nothing and is not written again; a forced
  // enrollment skips the refresh.
  bool refresh = false;
  if (!state.identity) {
    state.enroll_now = true;
  } else if (state.identity->suspended) {
    co_return true;
  } else if (state.force_enroll) {
    state.enroll_now = true;
  } else {
    const std::int64_t now = context.clock->unix_seconds_or_zero();
    state.enroll_now = state.identity->enrollment.expires_at <= now + kRenewalWindowSeconds;
    refresh = true;
  }

  if (refresh) co_await refresh_trust(state, context);
  if (state.enroll_now) co_await enroll(state, context);
  state.enroll_now = false;

  if (state.identity) {
    auto job = write_identity_job(context.identity_path, *state.identity);
    Result<void> written = co_await blocking(*context.blocking, std::move(job));
    (void)written;
  }
  co_return state.suspend_requested || (state.identity && state.identity->suspended);
}

}  // namespace vessly::lan
