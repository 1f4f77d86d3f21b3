// The LAN server against peers written by others: curl with the device's certificate and key
// drives a whole transfer; openssl s_client without a certificate, or with one of another CA,
// never gets an HTTP answer. Both run against 127.0.0.1 only (curl's --resolve pins the
// device's name there, and no proxy is used).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/lan/identity/device_certificate.hpp"
#include "core/lan/transport/protocol.hpp"
#include "tests/lan/server_fixture.hpp"

namespace vessly::test {
namespace {

bool have_program(const char* name) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0;
}

// The shell's quoting of one argument.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct CurlReply {
  int status = 0;
  std::string body;
};

class ForeignPeersTest : public LanServerTest {
 public:
  void SetUp() override {
    LanServerTest::SetUp();
    write_file(box_ / "ca.pem", account_.ca.pem());
    write_file(box_ / "client.pem", client_.certificate_pem);
    write_file(box_ / "client.key", client_.key_pem);
  }

  std::string host() const { return lan::lan_host_name(server_device_.device_id); }

  // One curl request to the server, as the client device. `extra` are further arguments.
  CurlReply curl(const std::string& method, const std::string& target,
                 const std::string& extra = {}) {
    const std::filesystem::path out = box_ / "curl.out";
    const std::string command = fmt::format(
        "timeout 20 curl -sS --http1.1 --noproxy '*' --max-time 15 --cacert {} --cert {} --key {} "
        "--resolve {}:{}:127.0.0.1 -X {} {} -o {} -w '%{{http_code}}' {} > {} 2>&1",
        quoted((box_ / "ca.pem").string()), quoted((box_ / "client.pem").string()),
        quoted((box_ / "client.key").string()), host(), port(), method, extra, quoted(out.string()),
        quoted(fmt::format("https://{}:{}{}", host(), port(), target)),
        quoted((box_ / "curl.code").string()));
    CurlReply reply;
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "curl failed: " << read_file(box_ / "curl.code");
      return reply;
    }
    reply.status = std::stoi(read_file(box_ / "curl.code"));
    reply.body = std::filesystem::exists(out) ? read_file(out) : std::string();
    std::filesystem::remove(out);
    return reply;
  }

  // What openssl s_client prints when it sends one request over a connection made with
  // `options` (certificates and such).
  std::string s_client(const std::string& options) {
    write_file(box_ / "request.txt",
               "GET /lan/v1/identity HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    const std::string command = fmt::format(
        "timeout 20 openssl s_client -quiet -connect 127.0.0.1:{} -servername {} -CAfile {} {} "
        "< {} > {} 2>/dev/null",
        port(), host(), quoted((box_ / "ca.pem").string()), options,
        quoted((box_ / "request.txt").string()), quoted((box_ / "s_client.out").string()));
    [[maybe_unused]] const int ignored = std::system(command.c_str());
    return read_file(box_ / "s_client.out");
  }
};

TEST_F(ForeignPeersTest, CurlCarriesAWholeTransferAndGetsTheExactReceipts) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  const CurlReply identity = curl("GET", "/lan/v1/identity");
  EXPECT_EQ(identity.status, 200);
  EXPECT_EQ(identity.body,
            fmt::format(R"({{"device_id":"{}","protocol":1}})", server_device_.device_id));

  const std::string content = pattern_bytes(1'500'000);
  const TransferManifest m = file_manifest_for(content);
  write_file(box_ / "manifest.json", write_transfer_manifest(m));
  write_file(box_ / "chunk0", content.substr(0, 1'000'000));
  write_file(box_ / "chunk1", content.substr(1'000'000));
  const std::string transfer = "/lan/v1/transfers/" + m.transfer_id;

  const CurlReply unknown = curl("GET", transfer);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_body("NOT_FOUND", false));

  const CurlReply created = curl("POST", "/lan/v1/transfers",
                                 "-H 'content-type: application/json' --data-binary @" +
                                     quoted((box_ / "manifest.json").string()));
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body, lan::write_receipt(Receipt{m.transfer_id, "pending", 0, {}}));

  const std::string octets = "-H 'content-type: application/octet-stream' --data-binary @";
  const CurlReply first =
      curl("PUT", transfer + "/chunks?offset=0", octets + quoted((box_ / "chunk0").string()));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"offset":1000000})");
  const CurlReply again =
      curl("PUT", transfer + "/chunks?offset=0", octets + quoted((box_ / "chunk0").string()));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error_body("CONFLICT", false));
  const CurlReply second =
      curl("PUT", transfer + "/chunks?offset=1000000", octets + quoted((box_ / "chunk1").string()));
  EXPECT_EQ(second.body, R"({"offset":1500000})");

  const CurlReply completed = curl("POST", transfer + "/complete", "--data-binary '{}'");
  EXPECT_EQ(completed.status, 200);
  const std::string done =
      lan::write_receipt(Receipt{m.transfer_id, "completed", 1'500'000, kStart + 600});
  EXPECT_EQ(completed.body, done);
  EXPECT_EQ(curl("GET", transfer).body, done);
  EXPECT_EQ(curl("POST", transfer + "/complete").body, done);
  EXPECT_EQ(read_file(data_of(m.transfer_id)), content);

  const CurlReply head = curl("HEAD", "/lan/v1/identity", "-I");
  EXPECT_EQ(head.status, 200);
}

TEST_F(ForeignPeersTest, OpensslWithoutTheAccountsCertificateGetsNoHttpAnswer) {
  if (!have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  // The same command with the device's certificate is answered, so the refusals below are the
  // server's.
  const std::string answered =
      s_client(fmt::format("-cert {} -key {}", quoted((box_ / "client.pem").string()),
                           quoted((box_ / "client.key").string())));
  EXPECT_NE(answered.find("HTTP/1.1 200"), std::string::npos) << answered;

  EXPECT_EQ(s_client("").find("HTTP/"), std::string::npos);

  TestAccount stranger;
  const TestDevice foreign = stranger.device();
  write_file(box_ / "foreign.pem", foreign.certificate_pem);
  write_file(box_ / "foreign.key", foreign.key_pem);
  const std::string refused =
      s_client(fmt::format("-cert {} -key {}", quoted((box_ / "foreign.pem").string()),
                           quoted((box_ / "foreign.key").string())));
  EXPECT_EQ(refused.find("HTTP/"), std::string::npos) << refused;
}

}  // namespace
}  // namespace vessly::test
