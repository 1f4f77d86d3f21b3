#include "src/commands/command_args.hpp"

#include <fmt/format.h>

namespace vessly::commands {
namespace {

constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectBoolean = "a boolean";

// What the page sent, in the words of the type error.
std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean {}", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer {}", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point {}", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

std::string wrong_type_text(std::string_view command, std::string_view key,
                            const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key,
                     command, describe_value(value), expected);
}

const nlohmann::json* CommandArgs::find(std::string_view key) const {
  if (!arguments_.is_object()) return nullptr;
  const auto found = arguments_.find(key);
  if (found == arguments_.end()) return nullptr;
  return &*found;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  const nlohmann::json* found = find(key);
  if (found == nullptr) return Error::msg(missing_key_text(command_, key));
  if (!found->is_string()) {
    return Error::msg(wrong_type_text(command_, key, *found, kExpectString));
  }
  return found->get<std::string>();
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  const nlohmann::json* found = find(key);
  if (found == nullptr) return Error::msg(missing_key_text(command_, key));
  if (!found->is_boolean()) {
    return Error::msg(wrong_type_text(command_, key, *found, kExpectBoolean));
  }
  return found->get<bool>();
}

Result<nlohmann::json> CommandArgs::value(std::string_view key) const {
  const nlohmann::json* found = find(key);
  if (found == nullptr) return Error::msg(missing_key_text(command_, key));
  return *found;
}

}  // namespace vessly::commands
