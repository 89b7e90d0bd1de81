// ftp:// through the whole pair: curl as the browser, korvan --service as its
// HTTP proxy, korvan-server, and a real FTP server (pyftpdlib) on loopback
// serving a temporary folder.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/apps/service_pair_fixture.h"
#include "tests/server/ftp_test_server.h"
#include "tests/server/origins.h"

namespace korvan {
namespace {

namespace fs = std::filesystem;
using server::test::FtpTestServer;

constexpr std::size_t kBigFile = 2 * 1024 * 1024 + 3;
const std::string kOddName = "a <b> & c.txt";

// What the href attributes of a page say, their entities resolved.
std::vector<std::string> Links(const std::string& page) {
  std::vector<std::string> links;
  for (std::size_t at = page.find("href=\""); at != std::string::npos; at = page.find("href=\"", at + 1)) {
    const std::size_t begin = at + 6;
    const std::size_t end = page.find('"', begin);
    if (end == std::string::npos) break;
    std::string link = page.substr(begin, end - begin);
    for (const auto& [entity, c] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
      for (std::size_t p = link.find(entity); p != std::string::npos; p = link.find(entity, p + 1)) {
        link.replace(p, entity.size(), c);
      }
    }
    links.push_back(link);
  }
  return links;
}

// As a browser sends a link: blanks and angle brackets percent-encoded.
std::string AsBrowserSendsIt(const std::string& link) {
  std::string out;
  for (const char c : link) {
    if (c == ' ') {
      out += "%20";
    } else if (c == '<') {
      out += "%3C";
    } else if (c == '>') {
      out += "%3E";
    } else {
      out += c;
    }
  }
  return out;
}

class FtpPair : public test::ServicePairFixture {
 protected:
  void SetUp() override {
    PrepareFolders();
    if (IsSkipped() || HasFatalFailure()) return;
    const auto python = server::test::PythonWithPyftpdlib();
    KORVAN_SKIP_WITHOUT_PYFTPDLIB(python);
    const fs::path ftp_root = root_ / "ftp-root";
    fs::create_directories(ftp_root / "pub" / "sub dir");
    std::ofstream(ftp_root / "pub" / kOddName) << "odd name, odd content\n";
    std::ofstream(ftp_root / "pub" / "sub dir" / "inner.txt") << "inside\n";
    big_ = server::test::RandomBytes(kBigFile, 11);
    std::ofstream(ftp_root / "pub" / "big.bin", std::ios::binary) << big_;
    ftp_ = std::make_unique<FtpTestServer>(*python, ftp_root, root_ / "ftp-work", FtpTestServer::Options{});
    ASSERT_NE(ftp_->port(), 0) << ftp_->Output();
    StartServer({"--allow-private"});
    if (HasFatalFailure()) return;
    std::vector<test::PortEntry> ports{{Protocol::kHttp}};
    StartClient(ports);
    http_port_ = ports[0].local_port;
  }
  std::string Fetch(const std::string& url, const std::string& options = "") {
    return Curl(options + " " + Proxy() + " '" + url + "'");
  }

  std::string big_;
  std::unique_ptr<FtpTestServer> ftp_;
};

TEST_F(FtpPair, ListingPageEscapesNamesAndItsLinksWork) {
  const std::string page = Fetch(ftp_->url("/pub/"), "-i");
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_NE(page.find("a &lt;b&gt; &amp; c.txt"), std::string::npos) << page;
  EXPECT_EQ(page.find(kOddName), std::string::npos) << "a raw name reached the page";
  EXPECT_NE(page.find("big.bin"), std::string::npos);

  const std::vector<std::string> links = Links(page);
  const std::string base = ftp_->url("/pub/");
  const auto has = [&](const std::string& link) { return std::find(links.begin(), links.end(), link) != links.end(); };
  ASSERT_TRUE(has(base + kOddName)) << page;
  ASSERT_TRUE(has(base + "sub dir")) << page;
  EXPECT_TRUE(has(base + "big.bin"));
  EXPECT_TRUE(has(ftp_->url("/"))) << "the parent";

  EXPECT_EQ(Fetch(AsBrowserSendsIt(base + kOddName)), "odd name, odd content\n");
  // The directory's link has no final "/"; its listing's URL is the one asked, with it.
  const std::string sub = AsBrowserSendsIt(base + "sub dir");
  const std::string inner = Fetch(sub);
  const std::vector<std::string> inner_links = Links(inner);
  ASSERT_NE(std::find(inner_links.begin(), inner_links.end(), sub + "/inner.txt"), inner_links.end()) << inner;
  EXPECT_NE(std::find(inner_links.begin(), inner_links.end(), base), inner_links.end()) << "the parent";
  EXPECT_EQ(Fetch(sub + "/inner.txt"), "inside\n");
}

TEST_F(FtpPair, FilesArriveByteExact) {
  const std::string head = Fetch(ftp_->url("/pub/big.bin"), "-I");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kBigFile)), std::string::npos) << head;
  const std::string body = Fetch(ftp_->url("/pub/big.bin", true));
  EXPECT_EQ(body.size(), kBigFile);
  EXPECT_TRUE(body == big_) << "the file differs";
  // Two on one kept connection: the second after the first's last byte.
  EXPECT_EQ(Curl(Proxy() + " '" + ftp_->url("/pub/big.bin") + "' '" + AsBrowserSendsIt(ftp_->url("/pub/" + kOddName)) +
                 "'"),
            big_ + "odd name, odd content\n");
}

TEST_F(FtpPair, RefusedLoginsAndMissingPathsGetAClearPage) {
  const std::string login =
      Fetch("ftp://korvan:badpass@127.0.0.1:" + std::to_string(ftp_->port()) + "/pub/", "-i");
  EXPECT_TRUE(login.starts_with("HTTP/1.1 403")) << login;
  EXPECT_NE(login.find("refused the login of user korvan"), std::string::npos) << login;
  EXPECT_EQ(login.find("badpass"), std::string::npos);

  const std::string missing = Fetch(ftp_->url("/pub/no%3Csuch%3E.txt"), "-i");
  EXPECT_TRUE(missing.starts_with("HTTP/1.1 404")) << missing;
  EXPECT_NE(missing.find("/pub/no&lt;such&gt;.txt"), std::string::npos) << missing;

  const std::string gone = Fetch("ftp://127.0.0.1:" + std::to_string(server::test::ClosedPort()) + "/", "-i");
  EXPECT_TRUE(gone.starts_with("HTTP/1.1 504")) << gone;  // the client's gateway page
}

}  // namespace
}  // namespace korvan
