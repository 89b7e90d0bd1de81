// ftp:// requests through the HTTP proxy service, against a real FTP server
// (pyftpdlib) on loopback serving a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "response/ftp_listing.h"
#include "server/ftp_listing.h"
#include "tests/server/ftp_test_server.h"
#include "tests/server/http_answers.h"
#include "tests/server/origins.h"
#include "tests/server/server_fixture.h"
#include "wire/frame_format.h"

namespace korvan::server::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBigFile = 3 * 1024 * 1024 + 17;
const std::string kOddName = "a <b> & c.txt";

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  // 2021-06-15 10:30:00 UTC, so that listings have a time to show.
  using namespace std::chrono;
  const sys_seconds when = sys_days(year(2021) / June / 15) + hours(10) + minutes(30);
  fs::last_write_time(path, file_clock::from_sys(when));
}

class FtpProxyTest : public ServerTest {
 protected:
  explicit FtpProxyTest(bool mlsd = true) : mlsd_(mlsd) {}

  void SetUp() override {
    python_ = PythonWithPyftpdlib();
    KORVAN_SKIP_WITHOUT_PYFTPDLIB(python_);
    root_ = dir_ / "ftp-root";
    fs::create_directories(root_ / "pub" / "src");
    fs::create_directories(root_ / "empty");
    WriteFile(root_ / "pub" / "readme.txt", "Read me.\n");
    WriteFile(root_ / "pub" / kOddName, "odd");
    WriteFile(root_ / "pub" / "big.bin", RandomBytes(kBigFile, 7));
    WriteFile(root_ / "pub" / "empty.dat", "");
    ftp_ = std::make_unique<FtpTestServer>(*python_, root_, dir_ / "ftp-work", FtpTestServer::Options{mlsd_});
    ASSERT_NE(ftp_->port(), 0) << ftp_->Output();
    StartServer();
  }

  static std::string Get(const std::string& url, const std::string& method = "GET") {
    return method + " " + url + " HTTP/1.1\r\nHost: ignored.test\r\n\r\n";
  }
  std::unique_ptr<TunnelClient> Open() {
    auto client = Connect();
    client->Open({}, Protocol::kHttp);
    return client;
  }
  static bool WaitForAnswers(TunnelClient& client, std::size_t count, const std::vector<bool>& head = {}) {
    return client.ReadUntil([&] { return SplitAnswers(client.data, head).size() >= count; }, 30s);
  }
  static FtpListing ListingOf(const ControlMessage& message) {
    EXPECT_EQ(message.kind, ckFtpListing);
    return ParseFtpListingPayload(message.rest);
  }
  static const TFTPListRec* Find(const FtpListing& listing, const std::string& name) {
    for (const auto& e : listing.entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  // What every listing of /pub/ must show, whichever command made it.
  void ExpectPubListing(const FtpListing& listing, const std::string& url, double date) {
    EXPECT_EQ(listing.directory_url, url);
    EXPECT_EQ(listing.link_suffix, "");
    ASSERT_EQ(listing.entries.size(), 5u);
    const auto* src = Find(listing, "src");
    ASSERT_NE(src, nullptr);
    EXPECT_TRUE(src->is_directory);
    const auto* big = Find(listing, "big.bin");
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(big->is_directory);
    EXPECT_EQ(big->size, static_cast<std::int32_t>(kBigFile));
    EXPECT_NEAR(big->date, date, 1.0 / 86400);
    const auto* odd = Find(listing, kOddName);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->size, 3);
    ASSERT_NE(Find(listing, "readme.txt"), nullptr);
    ASSERT_NE(Find(listing, "empty.dat"), nullptr);
  }

  bool mlsd_;
  std::optional<fs::path> python_;
  fs::path root_;
  std::unique_ptr<FtpTestServer> ftp_;
};

class FtpProxyWithoutMlsdTest : public FtpProxyTest {
 protected:
  FtpProxyWithoutMlsdTest() : FtpProxyTest(false) {}
};

TEST_F(FtpProxyTest, DirectoryBecomesOneListingFrameWithExactFacts) {
  auto client = Open();
  client->SendData(Get(ftp_->url("/pub/")));
  ASSERT_TRUE(client->WaitForControl()) << client->Describe() << ftp_->Output();
  EXPECT_TRUE(client->data.empty());
  ExpectPubListing(ListingOf(client->controls[0]), ftp_->url("/pub/"), *WireDays(2021, 6, 15, 10, 30));

  // Asked without its "/" (as the client's links to directories are), with a
  // login in the URL: the same directory, its URL ending with "/".
  client->SendData(Get(ftp_->url("/pub", true)));
  ASSERT_TRUE(client->WaitForControl(2)) << client->Describe();
  ExpectPubListing(ListingOf(client->controls[1]), ftp_->url("/pub/", true), *WireDays(2021, 6, 15, 10, 30));

  // The root and an empty directory.
  client->SendData(Get(ftp_->url("")));
  client->SendData(Get(ftp_->url("/empty/")));
  ASSERT_TRUE(client->WaitForControl(4)) << client->Describe();
  const FtpListing top = ListingOf(client->controls[2]);
  EXPECT_EQ(top.directory_url, ftp_->url("/"));
  EXPECT_EQ(top.entries.size(), 2u);
  EXPECT_TRUE(ListingOf(client->controls[3]).entries.empty());
  EXPECT_FALSE(client->closed);
}

TEST_F(FtpProxyWithoutMlsdTest, ListIsParsedWhenTheServerLacksMlsd) {
  auto client = Open();
  client->SendData(Get(ftp_->url("/pub/")));
  ASSERT_TRUE(client->WaitForControl()) << client->Describe() << ftp_->Output();
  // ls -l shows only the day for a file this old.
  ExpectPubListing(ListingOf(client->controls[0]), ftp_->url("/pub/"), *WireDays(2021, 6, 15));
}

TEST_F(FtpProxyTest, FilesArriveByteExactOnOneKeptConnection) {
  auto client = Open();
  client->SendData(Get(ftp_->url("/pub/big.bin")));
  client->SendData(Get(ftp_->url("/pub/a%20%3Cb%3E%20&%20c.txt")));
  client->SendData(Get(ftp_->url("/pub/empty.dat")));
  client->SendData(Get(ftp_->url("/pub/readme.txt"), "HEAD"));
  client->SendData(Get(ftp_->url("/pub/readme.txt")));
  const std::vector<bool> head = {false, false, false, true, false};
  ASSERT_TRUE(WaitForAnswers(*client, 5, head)) << client->Describe() << ftp_->Output();
  const auto answers = SplitAnswers(client->data, head);
  EXPECT_EQ(answers[0].status, 200u);
  EXPECT_EQ(answers[0].fields.at("content-length"), std::to_string(kBigFile));
  EXPECT_EQ(answers[0].fields.at("content-type"), "application/octet-stream");
  EXPECT_TRUE(answers[0].body == RandomBytes(kBigFile, 7)) << "the big file differs";
  // It came in many frames, not held back whole.
  EXPECT_GT(client->data_frames.size(), kBigFile / kMaxRawBlock);
  EXPECT_EQ(answers[1].body, "odd");
  EXPECT_EQ(answers[1].fields.at("content-type"), "text/plain");
  EXPECT_EQ(answers[2].fields.at("content-length"), "0");
  EXPECT_EQ(answers[3].fields.at("content-length"), "9");
  EXPECT_TRUE(answers[3].body.empty());
  EXPECT_EQ(answers[4].body, "Read me.\n");
  EXPECT_TRUE(client->controls.empty()) << client->Describe();
  EXPECT_FALSE(client->closed);
}

TEST_F(FtpProxyTest, RefusedLoginAndMissingPathsGetPagesAndTheSessionGoesOn) {
  auto client = Open();
  client->SendData(Get("ftp://korvan:badpass@127.0.0.1:" + std::to_string(ftp_->port()) + "/pub/"));
  client->SendData(Get(ftp_->url("/pub/no%3Csuch%3E.txt")));
  client->SendData(Get(ftp_->url("/no/such/dir/")));
  client->SendData(Get(ftp_->url("/pub/readme.txt")));
  ASSERT_TRUE(WaitForAnswers(*client, 4)) << client->Describe() << ftp_->Output();
  const auto answers = SplitAnswers(client->data);
  EXPECT_EQ(answers[0].status, 403u);
  EXPECT_NE(answers[0].body.find("refused the login of user korvan"), std::string::npos) << answers[0].body;
  EXPECT_EQ(answers[0].body.find("badpass"), std::string::npos) << "the password is not shown";
  EXPECT_EQ(answers[1].status, 404u);
  EXPECT_NE(answers[1].body.find("/pub/no&lt;such&gt;.txt"), std::string::npos) << answers[1].body;
  EXPECT_EQ(answers[1].body.find("<such>"), std::string::npos);
  EXPECT_EQ(answers[2].status, 404u);
  EXPECT_NE(answers[2].body.find("/no/such/dir"), std::string::npos);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[i].fields.at("connection"), "keep-alive");
  EXPECT_EQ(answers[3].body, "Read me.\n");
  EXPECT_FALSE(client->closed);
}

TEST_F(FtpProxyTest, UnreachableHostsGetTheGatewayFrameAndTheSessionGoesOn) {
  auto client = Open();
  client->SendData(Get("ftp://127.0.0.1:" + std::to_string(ClosedPort()) + "/pub/"));
  ASSERT_TRUE(client->WaitForControl()) << client->Describe();
  EXPECT_EQ(client->controls[0].kind, ckGatewayError);
  EXPECT_EQ(client->controls[0].text(), "127.0.0.1");
  client->SendData(Get("ftp://no-such-host.invalid/"));
  ASSERT_TRUE(client->WaitForControl(2)) << client->Describe();
  EXPECT_EQ(client->controls[1].kind, ckGatewayError);
  EXPECT_EQ(client->controls[1].text(), "no-such-host.invalid");
  client->SendData(Get(ftp_->url("/pub/readme.txt")));
  ASSERT_TRUE(WaitForAnswers(*client, 1)) << client->Describe();
  EXPECT_EQ(SplitAnswers(client->data)[0].body, "Read me.\n");
}

TEST_F(FtpProxyTest, BadRequestsAreRefusedPlainly) {
  auto client = Open();
  client->SendData("PUT " + ftp_->url("/pub/x") + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(WaitForAnswers(*client, 1)) << client->Describe();
  EXPECT_EQ(SplitAnswers(client->data)[0].status, 405u);

  auto injected = Open();
  injected->SendData(Get(ftp_->url("/pub/x%0D%0ADELE%20readme.txt")));
  ASSERT_TRUE(WaitForAnswers(*injected, 1)) << injected->Describe();
  EXPECT_EQ(SplitAnswers(injected->data)[0].status, 400u);
  EXPECT_TRUE(fs::exists(root_ / "pub" / "readme.txt"));
}

TEST_F(FtpProxyTest, ListingTooLongForAFrameIsCutWithANote) {
  const fs::path many = root_ / "many";
  fs::create_directories(many);
  for (int i = 0; i < 2500; ++i) {
    std::ofstream(many / ("a-rather-long-file-name-number-" + std::to_string(10000 + i) + ".txt")) << "x";
  }
  auto client = Open();
  client->SendData(Get(ftp_->url("/many/")));
  ASSERT_TRUE(client->WaitForControl()) << client->Describe();
  EXPECT_LE(client->controls[0].rest.size(), kMaxRawBlock - 1);
  const FtpListing listing = ListingOf(client->controls[0]);
  ASSERT_GT(listing.entries.size(), 1000u);
  ASSERT_LT(listing.entries.size(), 2500u);
  EXPECT_EQ(listing.entries.back().name,
            "(" + std::to_string(2500 - (listing.entries.size() - 1)) + " more entries not listed)");
}

TEST_F(FtpProxyTest, StoppingTheServerEndsATransferHeldBackByTheClient) {
  fs::path huge = root_ / "pub" / "huge.bin";
  std::ofstream(huge, std::ios::binary) << RandomBytes(24 << 20, 9);
  auto client = Connect(true);
  client->Open({}, Protocol::kHttp, Get(ftp_->url("/pub/huge.bin")));
  ASSERT_TRUE(client->WaitForData(64 * 1024)) << client->Describe();
  // The client reads no more: the transfer waits for room. Stopping must not.
  const auto start = std::chrono::steady_clock::now();
  StopServer();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The policy applies to FTP hosts as to any other.
class FtpPolicyTest : public ServerTest {};

TEST_F(FtpPolicyTest, PrivateFtpHostsAreRefused) {
  config_.allow_private = false;
  StartServer();
  auto client = Connect();
  client->Open({}, Protocol::kHttp, "GET ftp://127.0.0.1:21/ HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(client->ReadUntil([&] { return !SplitAnswers(client->data).empty(); })) << client->Describe();
  EXPECT_EQ(SplitAnswers(client->data)[0].status, 403u);
  EXPECT_TRUE(client->controls.empty());
}

}  // namespace
}  // namespace korvan::server::test
