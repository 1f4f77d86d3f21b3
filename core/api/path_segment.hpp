#pragma once

// Identifiers that travel inside account-server paths ("/saves/{id}", "/uploads/{id}" ...).
// An id is written as exactly one path segment, so that no id, however it is spelled, can
// reach another route of the server.

#include <optional>
#include <string>
#include <string_view>

namespace vessly::api {

// `id` as one path segment: every byte but A-Z a-z 0-9 "-" "_" "~" "." percent-encoded (upper
// case hexadecimal), so a canonical UUID passes unchanged. None for an empty id, "." and "..",
// which a URL reader turns into a dot segment however they are written.
std::optional<std::string> path_segment(std::string_view id);

}  // namespace vessly::api
