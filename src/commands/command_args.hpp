#pragma once

// Arguments of a command, taken by key from the JSON object the page sent. A key that is
// missing, or whose value has the wrong JSON type, fails with the invalid-arguments text that
// names the key and the command; the command's body then does not run.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace vessly::commands {

// "invalid args `KEY` for command `COMMAND`: command COMMAND missing required key KEY".
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `KEY` for command `COMMAND`: invalid type: DESCRIPTION, expected EXPECTED",
// where DESCRIPTION tells what the page sent (`string "true"`, `integer 5`, `null`, ...).
std::string wrong_type_text(std::string_view command, std::string_view key,
                            const nlohmann::json& value, std::string_view expected);

class CommandArgs {
 public:
  // `arguments` is kept by reference; an argument value that is not an object has no keys.
  CommandArgs(std::string_view command, const nlohmann::json& arguments)
      : command_(command), arguments_(arguments) {}

  // A JSON string.
  Result<std::string> text(std::string_view key) const;
  // A JSON true or false.
  Result<bool> boolean(std::string_view key) const;
  // Any JSON value, null included; only a missing key fails.
  Result<nlohmann::json> value(std::string_view key) const;

 private:
  const nlohmann::json* find(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& arguments_;
};

}  // namespace vessly::commands
