#pragma once

// A URL reader with the behaviour of web browsers: server addresses and links read the same
// here as in the interface's page. Absolute and relative input, every scheme (http and https
// are what the program opens; others parse so that callers can tell "not a URL" from "not a
// web link"), international domain names, IPv4 and IPv6 hosts, percent-encoding and dot
// segments, default ports dropped. International domain names follow the URL standard's
// domain-to-ASCII: UTS #46 processing (through ICU) without the STD3 and DNS length rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace vessly {

// Failure texts of `parse_url`.
inline constexpr char kUrlRelativeWithoutBase[] = "relative URL without a base";
inline constexpr char kUrlRelativeWithOpaqueBase[] =
    "relative URL with a cannot-be-a-base base";
inline constexpr char kUrlEmptyHost[] = "empty host";
inline constexpr char kUrlInvalidPort[] = "invalid port number";
inline constexpr char kUrlInvalidIpv4[] = "invalid IPv4 address";
inline constexpr char kUrlInvalidIpv6[] = "invalid IPv6 address";
inline constexpr char kUrlInvalidDomainCharacter[] = "invalid domain character";
inline constexpr char kUrlInvalidIdn[] = "invalid international domain name";

// A parsed URL in normal form. The accessors give the same texts as a browser's URL object.
class Url {
 public:
  // The whole URL in normal form.
  std::string href() const;
  // Scheme in lower case followed by ":" ("https:").
  std::string protocol() const { return scheme_ + ":"; }
  // Scheme in lower case without the colon.
  const std::string& scheme() const noexcept { return scheme_; }
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  // Host name and, when not the scheme's default, ":" and the port; empty without a host.
  std::string host() const;
  // The host in normal form (IPv6 in brackets); empty without a host.
  std::string hostname() const { return host_.value_or(std::string()); }
  // The port in decimal; empty when it is absent or the scheme's default.
  std::string port() const;
  // The port; nothing when it is absent or the scheme's default.
  std::optional<std::uint16_t> port_number() const noexcept { return port_; }
  // The path: "/" and the segments joined by "/", or an opaque path as it stands.
  std::string pathname() const;
  // "?" and the query; empty when the query is absent or empty.
  std::string search() const;
  // "#" and the fragment; empty when the fragment is absent or empty.
  std::string hash() const;

  bool has_host() const noexcept { return host_.has_value(); }
  // The query and fragment without their sign; an empty value is a lone "?" or "#".
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }
  // http, https, ws, wss, ftp and file: schemes with a host and a hierarchical path.
  bool is_special() const noexcept;
  // A path that is a single text, not segments ("mailto:a@b", "data:,x").
  bool has_opaque_path() const noexcept { return opaque_path_; }

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  // Segments of a hierarchical path, or one element holding the opaque path.
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input`, resolving it against `base` when it is relative. Surrounding spaces and
// control characters and any tab or line break are ignored. Invalid UTF-8 in the input reads
// as U+FFFD. Fails with one of the texts above.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace vessly
