/*
 * Returns the version constant as a string of its own.
 */
#include "app/version.hpp"

#include <string>

namespace vessly::app {

std::string app_version() { return kAppVersion; }

}  // namespace vessly::app
