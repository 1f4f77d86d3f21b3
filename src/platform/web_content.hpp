#pragma once

// The rules of the web view's two private URL schemes, kept free of any toolkit so that they
// can be checked on their own:
//
// - `app://localhost/...` serves the interface's embedded files under the content security
//   policy below; the page may only ever navigate within this origin.
// - `preview://localhost/<absolute path>` serves files of the preview directory (see
//   preview_files.hpp for which files), with byte ranges for media and documents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vessly::platform {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kAppStartUrl = "app://localhost/index.html";
inline constexpr std::string_view kPreviewScheme = "preview";
inline constexpr std::string_view kPreviewOrigin = "preview://localhost";
inline constexpr std::string_view kIndexAsset = "index.html";
inline constexpr std::string_view kDefaultMimeType = "application/octet-stream";

// The policy sent with every page and script of the interface: its own origin for everything,
// inline styles allowed, the preview scheme (and blob: URLs) for images, media and fetches,
// blob: workers, no plugins and no <base>.
std::string content_security_policy();

// The MIME type of a file by its last extension, compared without regard to letter case;
// kDefaultMimeType for anything not in the table.
std::string_view mime_type_for(std::string_view file_name);

// Whether `uri` lies in the interface's own origin: the scheme "app" and the host "localhost"
// exactly, with no user, password or port.
bool is_app_url(std::string_view uri);

// The embedded file that an `app://localhost` request path names: the path without its
// leading slash, percent-decoded; "/" and "" give kIndexAsset. Nothing for a path that cannot
// name a file (a bad escape, a NUL, an empty, "." or ".." segment).
std::optional<std::string> asset_path_for(std::string_view url_path);

// The path of an `app://` or `preview://` URL, still percent-encoded: the part after the host
// up to "?" or "#". Nothing when `uri` is not "<scheme>://<host>..." with a host of
// "localhost".
std::optional<std::string> local_url_path(std::string_view uri, std::string_view scheme);

// Decodes %XX escapes; nothing for a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

// The preview URL of an absolute file path: kPreviewOrigin and the path with every byte
// outside A-Z a-z 0-9 "-" "_" "." "~" "/" percent-encoded.
std::string preview_url_for(std::string_view absolute_path);

// A request's byte range, resolved against a file of `size` bytes.
struct ByteRange {
  enum class Kind {
    whole,          // no usable range: answer the whole file (200)
    partial,        // answer bytes first..last inclusive (206)
    unsatisfiable,  // the range starts at or past the end (416)
  };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  std::uint64_t length() const noexcept { return kind == Kind::partial ? last - first + 1 : 0; }
};

// Reads a Range header ("bytes=a-b", "bytes=a-", "bytes=-n"). A missing header, another unit,
// several ranges or a malformed value give `whole` (a server may always ignore Range); a
// last position beyond the end is cut to the end; a suffix longer than the file is the whole
// file as a partial answer; a first position at or past the end is `unsatisfiable`, as is a
// suffix of zero bytes.
ByteRange parse_range_header(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace vessly::platform
