/*
 * Checks the device commands from the inside out: turning a host name into a device name, finding
 * PRETTY_NAME in os-release text and files, and finally the complete `get_device_info` answer. The
 * first parts call plain functions on strings and sandbox files. The command tests run on a
 * SessionFixture runtime, with a FixedInterfaces provider in place of the machine's adapters, so
 * the address list is predictable. Values that differ between machines, such as the host name and
 * system version, are compared with what the helper functions or the `uname` program report at run
 * time.
 */
#include "src/commands/device_commands.hpp"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "core/lan/identity/identity_files.hpp"
#include "core/lan/interfaces/interface_provider.hpp"
#include "tests/session/session_fixture.hpp"

namespace vessly::test {
namespace {

using nlohmann::json;
namespace ip = boost::asio::ip;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DeviceName, TheHostNameIsCleanedOrTheFallbackIsTaken) {
  struct Case {
    std::optional<std::string> host;
    std::string name;
  };
  const std::string han = "\xE8\xAE\xBE";  // 设, three bytes
  const std::string nel = "\xC2\x85";      // U+0085: white space and a control character
  // The limit is 64 characters. Seventy three-byte characters (210 bytes) are cut to 64 of them
  // (192 bytes), whereas a cut at byte 64 would split the 22nd. In the last case 75 characters
  // lose ten control characters, and the 65 left are cut to 64.
  const std::vector<Case> cases = {
      {std::nullopt, "linux 设备"},
      {"", "linux 设备"},
      {"   ", "linux 设备"},
      {nel + " " + nel, "linux 设备"},
      {"\xFF\xFEpc", "linux 设备"},
      // Nothing but control characters would leave no name.
      {"\x01\x02", "linux 设备"},
      {"  study-pc \t", "study-pc"},
      {"study\tpc", "studypc"},
      {"ab" + nel + "cd", "abcd"},
      {nel + "ab" + nel, "ab"},
      {"\xE3\x80\x80名前\xE3\x80\x80", "名前"},
      {"a\x7F"
       "b\xC2\x9F"
       "c\x1B",
       "abc"},
      // Trimmed first, so a control character shields the white space before it.
      {"a \x01", "a "},
      {repeat("x", 80), repeat("x", 64)},
      // Characters, not bytes: the cut falls on a character boundary.
      {repeat(han, 70), repeat(han, 64)},
      {repeat("a", 63) + han + han, repeat("a", 63) + han},
      // Control characters dropped before counting.
      {repeat("\x01", 10) + repeat("a", 64) + "b", repeat("a", 64)},
  };
  for (const auto& c : cases) {
    // The view points into the case's own string, which outlives the call. An unset host stays
    // nullopt, so it is tested apart from the empty string, though both take the fallback.
    const std::optional<std::string_view> host =
        c.host ? std::optional<std::string_view>(*c.host) : std::nullopt;
    EXPECT_EQ(commands::clean_device_name(host), c.name) << (c.host ? *c.host : "(unset)");
  }
}

TEST(OsRelease, PrettyNameIsReadAsTheShellWouldReadIt) {
  struct Case {
    std::string text;
    std::optional<std::string> pretty;
  };
  // Inside double quotes a backslash is dropped before a quote, a backslash or a dollar sign but
  // kept before `n`. The key must match whole, the last assignment wins, a blank value counts as
  // none, and a broken byte becomes U+FFFD.
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Fedora Linux 40'", "Fedora Linux 40"},
      {"PRETTY_NAME=Arch", "Arch"},
      {"PRETTY_NAME=\"say \\\"hi\\\" \\\\ \\$HOME \\n\"", "say \"hi\" \\ $HOME \\n"},
      {"# PRETTY_NAME=\"commented\"\nPRETTY_NAME_LONG=\"other\"\nNAME=x\n", std::nullopt},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
      {"  PRETTY_NAME=\"  spaced  \"  \r\n", "spaced"},
      {"PRETTY_NAME=\"\"\n", std::nullopt},
      {"PRETTY_NAME=\"   \"\n", std::nullopt},
      {"PRETTY_NAME=\"broken \xFF\"", "broken \xEF\xBF\xBD"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::os_release_pretty_name(c.text), c.pretty) << c.text;
  }
}

// What the `uname -sr` program prints on this machine.
std::optional<std::string> uname_program_output() {
  FILE* pipe = ::popen("uname -sr", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  // A longer line arrives in pieces of at most 255 characters, which the loop joins again.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // `pclose` yields the program's exit status, so output from a failed run is thrown away.
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class OsVersionFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const auto path = sandbox_.path() / name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::string missing() const { return (sandbox_.path() / "missing").string(); }

  Sandbox sandbox_;
};

TEST_F(OsVersionFiles, TheFirstReadableFileDecidesAndUnameTakesOverWithoutAPrettyName) {
  const std::string etc = write("etc-os-release", "PRETTY_NAME=\"Etc Linux 1\"\n");
  const std::string lib = write("lib-os-release", "PRETTY_NAME=\"Lib Linux 2\"\n");
  const std::string bare = write("bare-os-release", "ID=bare\n");
  const std::optional<std::string> uname = uname_program_output();
  // Fatal, because the checks below dereference the value.
  ASSERT_TRUE(uname);

  const std::string_view first_present[] = {etc, lib};
  EXPECT_EQ(commands::read_os_version(first_present), "Etc Linux 1");
  // Kept in a named string because the arrays below hold only views; a view of the returned
  // temporary would dangle.
  const std::string missing_path = missing();
  const std::string_view first_missing[] = {missing_path, lib};
  EXPECT_EQ(commands::read_os_version(first_missing), "Lib Linux 2");
  // A readable file without the name is the system's answer; the later file is not asked.
  const std::string_view without_name[] = {bare, lib};
  EXPECT_EQ(commands::read_os_version(without_name), *uname);
  const std::string_view none[] = {missing_path};
  EXPECT_EQ(commands::read_os_version(none), *uname);
}

// Adapters that a test describes.
class FixedInterfaces final : public lan::InterfaceProvider {
 public:
  explicit FixedInterfaces(std::vector<lan::AdapterFacts> adapters)
      : adapters_(std::move(adapters)) {}
  // Returns a copy, so each query sees the same adapters in the order the test listed them.
  std::vector<lan::AdapterFacts> adapters() const override { return adapters_; }

 private:
  std::vector<lan::AdapterFacts> adapters_;
};

// Describes a wired adapter that is up. The last byte of its hardware address is the index, so
// index 2 gives 52:54:00:12:34:02 and adapters with different indexes below 256 get different
// addresses.
lan::AdapterFacts wired(std::string name, std::uint32_t index,
                        std::vector<std::pair<std::string, std::uint8_t>> addresses) {
  lan::AdapterFacts adapter;
  adapter.name = std::move(name);
  adapter.index = index;
  adapter.up = true;
  adapter.kind = lan::InterfaceKind::wired;
  adapter.mac =
      lan::HardwareAddress{0x52, 0x54, 0x00, 0x12, 0x34, static_cast<std::uint8_t>(index)};
  for (const auto& [text, prefix] : addresses) {
    adapter.addresses.push_back({ip::make_address(text), prefix, 0});
  }
  return adapter;
}

class DeviceInfoCommand : public SessionFixture {
 protected:
  json info(std::shared_ptr<const lan::InterfaceProvider> interfaces) {
    // A failed command is reported without stopping the test, as gtest's fatal checks need a void
    // function. The caller then gets a null value, on which `at` throws.
    auto answer = run(commands::get_device_info(*app_, std::move(interfaces)));
    EXPECT_TRUE(answer) << answer.error().text();
    return answer ? *answer : json();
  }

  std::shared_ptr<app::Runtime> app_ = make_runtime();
};

TEST_F(DeviceInfoCommand, DescribesThisInstallationAndItsPrivateAddresses) {
  ASSERT_TRUE(start(*app_, server_, "token", account_value(user_id_)));
  auto interfaces = std::make_shared<FixedInterfaces>(std::vector<lan::AdapterFacts>{
      wired("eth0", 2,
            {{"100.64.1.2", 10},
             {"192.168.1.20", 24},
             {"169.254.3.4", 16},
             {"fe80::1", 64},
             {"2001:db8::1", 64},
             {"fd00::1", 64}}),
      wired("eth1", 3, {{"10.1.2.3", 8}, {"172.31.0.9", 16}}),
  });

  const json answer = info(interfaces);

  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  // nlohmann::json iterates an object by sorted key, so this list is alphabetical and pins the
  // exact set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"addresses", "app_version", "default_name", "device_id",
                                            "os_version", "platform"}));
  const auto data_dir = app_->paths().data_dir();
  ASSERT_TRUE(data_dir);
  std::ifstream id_file(lan::installation_id_path(*data_dir));
  std::string stored_id;
  id_file >> stored_id;
  EXPECT_EQ(answer.at("device_id"), stored_id);
  EXPECT_EQ(answer.at("platform"), "linux");
  EXPECT_EQ(answer.at("app_version"), "0.2.10");
  EXPECT_EQ(answer.at("default_name"), commands::clean_device_name(commands::system_host_name()));
  const std::optional<std::string> version = commands::read_os_version();
  EXPECT_EQ(answer.at("os_version"), version ? json(*version) : json(nullptr));
  EXPECT_EQ(answer.at("addresses"), json({"192.168.1.20", "fd00::1", "10.1.2.3", "172.31.0.9"}));
}

TEST_F(DeviceInfoCommand, ListsAtMostSixteenAddressesAndNoneWithoutPrivateOnes) {
  ASSERT_TRUE(start(*app_, server_, "token", account_value(user_id_)));
  std::vector<std::pair<std::string, std::uint8_t>> twenty;
  for (int i = 1; i <= 20; ++i) twenty.emplace_back("10.0.0." + std::to_string(i), 24);
  const json many = info(
      std::make_shared<FixedInterfaces>(std::vector<lan::AdapterFacts>{wired("eth0", 2, twenty)}));
  ASSERT_EQ(many.at("addresses").size(), 16u);
  EXPECT_EQ(many.at("addresses").front(), "10.0.0.1");
  EXPECT_EQ(many.at("addresses").back(), "10.0.0.16");

  const json public_only = info(std::make_shared<FixedInterfaces>(
      std::vector<lan::AdapterFacts>{wired("eth0", 2, {{"203.0.113.5", 24}, {"fe80::1", 64}})}));
  EXPECT_EQ(public_only.at("addresses"), json::array());
  // A null provider also gives an empty array, not null or an error.
  EXPECT_EQ(info(nullptr).at("addresses"), json::array());
}

TEST_F(DeviceInfoCommand, NeedsASessionThatHasNotEnded) {
  auto signed_out = run(commands::get_device_info(*app_, nullptr));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().text(), session::kTextSignInFirst);

  ASSERT_TRUE(start(*app_, server_, "token", account_value(user_id_)));
  // Cancelling through the running session's outbox is enough to make the command answer that the
  // session ended, a different text from never having signed in.
  live(*app_)->outbox.cancel().cancel();
  auto ended = run(commands::get_device_info(*app_, nullptr));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), session::kTextSessionEnded);
}

}  // namespace
}  // namespace vessly::test
