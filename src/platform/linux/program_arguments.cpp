// The command-line decisions of run_program, apart from it so that they can be checked
// without the program's embedded interface.

#include "src/platform/linux/program.hpp"

#include <algorithm>

namespace vessly::platform::gtk {
namespace {

bool has_argument(const std::vector<std::string>& arguments, std::string_view wanted) {
  return std::find(arguments.begin(), arguments.end(), wanted) != arguments.end();
}

}  // namespace

bool launched_hidden(const std::vector<std::string>& arguments) {
  return has_argument(arguments, kArgumentSendClipboard) ||
         has_argument(arguments, kArgumentMinimized);
}

bool asks_clipboard_send(const std::vector<std::string>& arguments) {
  return has_argument(arguments, kArgumentSendClipboard);
}

}  // namespace vessly::platform::gtk
