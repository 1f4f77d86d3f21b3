#pragma once

// The device identity files: `installation-id` in the application data directory (one per
// installation), and `lan-identity.json` with the marker `lan-suspended` in each account's data
// root. Readers treat a missing or broken `lan-identity.json` as no identity; the marker's
// presence alone means that the identity waits for a new sign-in.
//
// The functions here block; the async forms hand the work to the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/error.hpp"
#include "core/lan/identity/identity_records.hpp"

namespace vessly::lan {

inline constexpr std::string_view kInstallationIdFileName = "installation-id";
inline constexpr std::string_view kLanIdentityFileName = "lan-identity.json";
inline constexpr std::string_view kLanSuspendedFileName = "lan-suspended";
// The marker's content; only its presence matters.
inline constexpr std::string_view kLanSuspendedContent = "login-required";

inline constexpr std::string_view kTextInstallationIdInvalid =
    "installation-id does not hold a valid UUID";

std::filesystem::path installation_id_path(const std::filesystem::path& app_data_dir);
std::filesystem::path lan_identity_path(const std::filesystem::path& data_root);
std::filesystem::path lan_suspended_path(const std::filesystem::path& data_root);

// A fresh temporary name beside `target` for writing it whole: its extension replaced by "tmp-"
// and a random UUID (installation-id.tmp-<uuid>, lan-identity.tmp-<uuid>).
std::filesystem::path temporary_sibling_path(const std::filesystem::path& target);

// Writes a file so that readers see either its old or its new content: the bytes go to a
// temporary sibling, created fresh (an existing file of that name is never written into),
// synced and renamed over the target. The first failing step's
// system error is returned and the target keeps its old content.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// This installation's identifier in canonical form (lower case, hyphenated). Creates the
// directory when missing. A missing file gets a new random id, written atomically. A file
// that cannot be read, or whose content (surrounding white space aside) is not a UUID, is an
// error and stays as it is: the id is the device's name on the account, so it is never
// silently replaced.
Result<std::string> load_installation_id(const std::filesystem::path& app_data_dir);
boost::asio::awaitable<Result<std::string>> load_installation_id(
    BlockingPool& pool, std::filesystem::path app_data_dir);

// The identity stored in `lan_identity_file`; nothing when the file is missing, unreadable or
// not a valid record.
std::optional<PublicIdentity> read_public_identity(const std::filesystem::path& lan_identity_file);
// Replaces `lan_identity_file` whole with the record.
Result<void> write_public_identity_file(const std::filesystem::path& lan_identity_file,
                                        const PublicIdentity& identity);

// Lower-case hexadecimal SHA-256 of a session's bearer token.
std::string session_fingerprint(std::string_view token);

// Creates or truncates the marker file and writes its content, synced. Failures are ignored:
// a marker that could not be written does not block the next start.
void write_lan_suspended_marker(const std::filesystem::path& marker_file);
// Deletes the marker file; every failure, an absent file included, is ignored.
void remove_lan_suspended_marker(const std::filesystem::path& marker_file);

// Whether a runtime start lifts a suspension: always after a fresh sign-in, otherwise only when
// the stored identity was obtained under another session than `current_fingerprint`.
bool lan_suspension_lifted(bool new_sign_in, const std::optional<PublicIdentity>& identity,
                           std::string_view current_fingerprint);

// Whether a saved login with `token` may resume at start-up. True while there is no marker in
// `data_root`; with the marker, true only when `lan-identity.json` reads as a valid record whose
// session fingerprint is not the token's (an empty one never is).
bool lan_resume_allowed(const std::filesystem::path& data_root, std::string_view token);

}  // namespace vessly::lan
