// The pure pieces of the proxy's FTP support: ftp:// URLs, MLSD and LIST
// answers (hostile ones too), the listing payload as the client reads it,
// the proxy's own HTTP answers, count-only frames and what libcurl's
// verdicts mean.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <bit>
#include <cstring>
#include <limits>

#include "response/ftp_listing.h"
#include "server/ftp_answers.h"
#include "server/ftp_fetch.h"
#include "server/ftp_listing.h"
#include "server/ftp_url.h"
#include "server/replies.h"
#include "tests/server/http_answers.h"
#include "wire/frame_format.h"
#include "wire/frame_reader.h"

namespace korvan::server::test {
namespace {

TEST(FtpUrl, HostPortCredentialsAndPath) {
  const auto t = ParseFtpTarget("FTP://us%40er:p%3Ass:w@Files.test:2121/pub/a%20b/?q=1#f");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->address.host, "Files.test");
  EXPECT_EQ(t->address.port, 2121);
  EXPECT_EQ(t->user, "us@er");
  EXPECT_EQ(t->password, "p:ss:w");
  EXPECT_TRUE(t->names_directory);
  EXPECT_EQ(t->segments, (std::vector<std::string>{"pub", "a b"}));
  EXPECT_EQ(t->path(), "/pub/a b");
  EXPECT_EQ(t->asked_url, "FTP://us%40er:p%3Ass:w@Files.test:2121/pub/a%20b/");
  EXPECT_EQ(ListingUrl(*t), t->asked_url);
  EXPECT_EQ(CurlUrl(*t, true), "ftp://Files.test:2121/pub/a%20b/");

  const auto bare = ParseFtpTarget("ftp://files.test");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->address.port, 21);
  EXPECT_FALSE(bare->user);
  EXPECT_TRUE(bare->names_directory);
  EXPECT_TRUE(bare->segments.empty());
  EXPECT_EQ(ListingUrl(*bare), "ftp://files.test/");
  EXPECT_EQ(CurlUrl(*bare, false), "ftp://files.test:21/");
}

TEST(FtpUrl, FilesAreEncodedAgainForLibcurlAndGetTheirSlashForListing) {
  const auto t = ParseFtpTarget("ftp://[::1]/d/x%3Cy%26z%20;type=a%2F%zz");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->address.host, "::1");
  EXPECT_FALSE(t->names_directory);
  // An encoded "/" stays inside its name; a lone "%" stands for itself.
  EXPECT_EQ(t->segments, (std::vector<std::string>{"d", "x<y&z ;type=a/%zz"}));
  EXPECT_EQ(CurlUrl(*t, false), "ftp://[::1]:21/d/x%3Cy%26z%20%3Btype%3Da%2F%25zz");
  EXPECT_EQ(CurlUrl(*t, true), "ftp://[::1]:21/d/x%3Cy%26z%20%3Btype%3Da%2F%25zz/");
  EXPECT_EQ(ListingUrl(*t), "ftp://[::1]/d/x%3Cy%26z%20;type=a%2F%zz/");
  EXPECT_TRUE(IsFtpUrl("fTp://x/"));
  EXPECT_FALSE(IsFtpUrl("ftps://x/"));
}

TEST(FtpUrl, WhatCouldEndAnFtpCommandIsRefused) {
  for (const char* bad : {"ftp://", "ftp:///path", "ftp://host:0/", "ftp://host:99999/", "ftp://ho st/",
                          "ftp://host/a%0D%0ADELE%20x", "ftp://host/a%0a", "ftp://host/%00",
                          "ftp://us%0Aer:pw@host/", "ftp://user:p%0D@host/", "http://host/", "ftp://::1/"}) {
    EXPECT_FALSE(ParseFtpTarget(bad).has_value()) << bad;
  }
}

TEST(FtpListingText, MlsdGivesTypesSizesAndUtcTimes) {
  const auto parsed = ParseMlsd(
      "type=cdir;modify=20230315120000; .\r\n"
      "type=pdir; ..\r\n"
      "Type=file;Size=1536000;Modify=20230315120000.5;perm=r; readme.txt\r\n"
      "type=dir;sizd=4096;modify=20200101000000; src\r\n"
      "type=OS.unix=slink:/x;size=7; link\r\n"
      "type=file;size=3; name with  spaces and ; semicolon\r\n"
      "type=file;size=12345678901234567890123; huge\n"
      "type=file;modify=2023031512; bad time\n");
  EXPECT_EQ(parsed.rejected, 0u);
  ASSERT_EQ(parsed.entries.size(), 6u);
  EXPECT_EQ(parsed.entries[0], (FtpEntry{"readme.txt", false, 1536000, 45000.5 + 0.5 / 86400}));
  EXPECT_EQ(parsed.entries[1], (FtpEntry{"src", true, 0, *WireDays(2020, 1, 1)}));
  EXPECT_EQ(parsed.entries[2], (FtpEntry{"link", false, 7, 0}));
  EXPECT_EQ(parsed.entries[3].name, "name with  spaces and ; semicolon");
  EXPECT_EQ(parsed.entries[4].size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parsed.entries[5].modified, 0);
}

TEST(FtpListingText, UnixAndDosListings) {
  const auto parsed = ParseListOutput(
      "total 24\r\n"
      "drwxr-xr-x   2 ftp      ftp          4096 Mar 15 12:00 src\r\n"
      "-rw-r--r--   1 ftp      ftp       1536000 Mar 15  2023 readme.txt\r\n"
      "-rw-r--r--   1 ftp      ftp            10 Nov  2 08:30 last year\r\n"
      "-rw-r--r--   1 owner             5 Jan  1  2000  leading blank\r\n"
      "lrwxrwxrwx   1 ftp      ftp            11 Jan  1  2000 current -> releases/v2\r\n"
      "03-15-23  12:00PM       <DIR>          Windows Dir\r\n"
      "01-02-1999  09:05AM             1234 old.bin\r\n",
      2024, 4);
  EXPECT_EQ(parsed.rejected, 0u);
  ASSERT_EQ(parsed.entries.size(), 7u);
  EXPECT_EQ(parsed.entries[0], (FtpEntry{"src", true, 0, *WireDays(2024, 3, 15, 12, 0)}));
  EXPECT_EQ(parsed.entries[1], (FtpEntry{"readme.txt", false, 1536000, *WireDays(2023, 3, 15)}));
  EXPECT_EQ(parsed.entries[2], (FtpEntry{"last year", false, 10, *WireDays(2023, 11, 2, 8, 30)}));
  EXPECT_EQ(parsed.entries[3].name, " leading blank");  // no group column, a name that starts with a blank
  EXPECT_EQ(parsed.entries[4].name, "current");
  EXPECT_EQ(parsed.entries[5], (FtpEntry{"Windows Dir", true, 0, *WireDays(2023, 3, 15, 12, 0)}));
  EXPECT_EQ(parsed.entries[6], (FtpEntry{"old.bin", false, 1234, *WireDays(1999, 1, 2, 9, 5)}));
}

TEST(FtpListingText, HostileListingsLoseOnlyTheirBadLines) {
  std::string text = "garbage without any shape\r\n";
  text += "-rw-r--r-- 1 a b 5 Feb 30 12:00 impossible date\r\n";  // a date that is no date: no time
  static constexpr char kNulInside[] = "-rw-r--r-- 1 a b 5 Mar 1 12:00 nul\0inside\r\n";
  text += std::string(kNulInside, sizeof kNulInside - 1);
  text += "-rw-r--r-- 1 a b 5 Mar 1 12:00 " + std::string(kMaxFtpNameBytes + 1, 'n') + "\r\n";
  text += "-rw-r--r-- 1 a b 5 Mar 1 12:00 sneaky/../name\r\n";
  text += "-rw-r--r-- 1 a b 5 Mar 1 12:00 ..\r\n";
  text += "-rw-r--r-- 1 a b 99999999999999999999999999 Mar 1 12:00 huge\r\n";
  text += "drwx 1 a b\r\n";
  text += "-rw-r--r-- 1 a b 5 Mar 1 12:00 \r\n";  // no name
  text += "\r\n\r\n";
  text += "-rw-r--r-- 1 a b 5 Mar 1 12:00 fine";  // no line end at the end
  const auto parsed = ParseListOutput(text, 2024, 6);
  ASSERT_EQ(parsed.entries.size(), 3u);
  EXPECT_EQ(parsed.entries[0].name, "impossible date");
  EXPECT_EQ(parsed.entries[0].modified, 0);
  EXPECT_EQ(parsed.entries[1].name, "huge");
  EXPECT_EQ(parsed.entries[1].size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parsed.entries[2].name, "fine");
  EXPECT_EQ(parsed.rejected, 7u);

  static constexpr char kHostile[] = "type=file;size=1; a\0b\r\nno-facts-no-space\r\nnot facts; x\r\n";
  const auto mlsd = ParseMlsd(std::string(kHostile, sizeof kHostile - 1));
  EXPECT_TRUE(mlsd.entries.empty());
  EXPECT_EQ(mlsd.rejected, 3u);
}

TEST(FtpListingText, WireDaysCountFrom18991230) {
  EXPECT_EQ(WireDays(1899, 12, 30), 0.0);
  EXPECT_EQ(WireDays(1900, 1, 1, 18), 2.75);
  EXPECT_EQ(WireDays(2023, 3, 15, 12), 45000.5);
  EXPECT_FALSE(WireDays(2023, 2, 29));
  EXPECT_TRUE(WireDays(2024, 2, 29));
  EXPECT_FALSE(WireDays(2023, 13, 1));
  EXPECT_FALSE(WireDays(2023, 1, 1, 24));
  EXPECT_FALSE(WireDays(0, 1, 1));
}

// The client's own parser reads what the server builds.
FtpListing AsClientReadsIt(const ListingPayload& payload) { return ParseFtpListingPayload(payload.bytes); }

TEST(FtpListingPayload, TheClientReadsEveryFieldBack) {
  const std::vector<FtpEntry> entries = {{"readme.txt", false, 1536000, 45000.5},
                                         {"src", true, 0, 45000.0},
                                         {"big.iso", false, 5'000'000'000ull, 0},
                                         {std::string("x<&\"y z"), false, 3, 1.25}};
  const auto payload = BuildListingPayload("ftp://h/pub/", "", entries);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->kept, 4u);
  EXPECT_FALSE(payload->trimmed());
  // The exact bytes of the first entry behind the two texts.
  const std::string head("ftp://h/pub/\0\0", 14);
  ASSERT_GT(payload->bytes.size(), head.size() + 25);
  EXPECT_EQ(std::string(payload->bytes.begin(), payload->bytes.begin() + 14), head);
  const std::uint8_t* e = payload->bytes.data() + 14;
  EXPECT_EQ(e[0] | e[1] << 8, 10);
  EXPECT_EQ(std::string(e + 2, e + 12), "readme.txt");
  EXPECT_EQ(e[12], 0);
  EXPECT_EQ(e[13] | e[14] << 8 | e[15] << 16 | e[16] << 24, 1536000);
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(e[17 + i]) << (8 * i);
  EXPECT_EQ(std::bit_cast<double>(bits), 45000.5);

  const FtpListing listing = AsClientReadsIt(*payload);
  EXPECT_EQ(listing.directory_url, "ftp://h/pub/");
  EXPECT_EQ(listing.link_suffix, "");
  ASSERT_EQ(listing.entries.size(), 4u);
  EXPECT_TRUE(listing.entries[1].is_directory);
  EXPECT_EQ(listing.entries[2].size, std::numeric_limits<std::int32_t>::max());  // clamped, never negative
  EXPECT_EQ(listing.entries[3].name, "x<&\"y z");
  EXPECT_EQ(listing.entries[3].date, 1.25);
}

TEST(FtpListingPayload, TooManyEntriesAreCutToOneFrameWithANote) {
  std::vector<FtpEntry> entries;
  for (int i = 0; i < 5000; ++i) entries.push_back({"file-number-" + std::to_string(i) + ".dat", false, 100, 45000});
  const auto payload = BuildListingPayload("ftp://h/many/", "", entries);
  ASSERT_TRUE(payload);
  EXPECT_LE(payload->bytes.size(), kListingRoom);
  EXPECT_GT(payload->bytes.size(), kListingRoom - 200);  // nearly full
  EXPECT_TRUE(payload->trimmed());
  EXPECT_EQ(payload->total, 5000u);
  const FtpListing listing = AsClientReadsIt(*payload);
  ASSERT_EQ(listing.entries.size(), payload->kept + 1);
  EXPECT_EQ(listing.entries[payload->kept - 1].name, entries[payload->kept - 1].name);
  EXPECT_EQ(listing.entries.back().name, "(" + std::to_string(5000 - payload->kept) + " more entries not listed)");
  // The frame the client gets holds it whole.
  const Bytes frame = FtpListingFrame(payload->bytes);
  FrameView view;
  ASSERT_TRUE(PeekFrame(frame, view));
  EXPECT_EQ(view.frame_length, frame.size());
  EXPECT_EQ(view.flags & (tfDeflate | tfWords), 0);
  EXPECT_EQ(frame[view.payload_offset], ckFtpListing);
  EXPECT_EQ(view.payload_length, payload->bytes.size() + 1);

  // Exactly full: no note. One byte less: entries go until the note fits.
  const std::vector<FtpEntry> hundred(100, FtpEntry{std::string(50, 'n'), false, 1, 0});
  const std::size_t head = std::string_view("ftp://h/").size() + 2;
  const std::size_t exact = head + 100 * (15 + 50);
  const auto full = BuildListingPayload("ftp://h/", "", hundred, exact);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kept, 100u);
  EXPECT_EQ(full->bytes.size(), exact);
  const auto cut = BuildListingPayload("ftp://h/", "", hundred, exact - 1);
  ASSERT_TRUE(cut);
  const std::size_t note_room = 15 + 1 + 20 + 25;
  EXPECT_EQ(cut->kept, (exact - 1 - note_room - head) / 65);
  EXPECT_LE(cut->bytes.size(), exact - 1);
}

TEST(FtpListingPayload, UrlsThatCannotBeCarried) {
  EXPECT_FALSE(BuildListingPayload(std::string("ftp://h/\0x/", 11), "", {}));
  EXPECT_FALSE(BuildListingPayload("ftp://h/", std::string("\0", 1), {}));
  EXPECT_FALSE(BuildListingPayload("ftp://h/" + std::string(kListingRoom, 'd') + "/", "", {}));
  const auto empty = BuildListingPayload("ftp://h/", "", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, (Bytes{'f', 't', 'p', ':', '/', '/', 'h', '/', 0, 0}));
}

TEST(FtpAnswers, HeadersAndPages) {
  EXPECT_EQ(ContentTypeForName("A.HTML"), "text/html");
  EXPECT_EQ(ContentTypeForName("x.tar.gz"), "application/gzip");
  EXPECT_EQ(ContentTypeForName("noextension"), "application/octet-stream");
  EXPECT_EQ(ContentTypeForName("trailing."), "application/octet-stream");

  const auto file = SplitAnswers(FtpFileHeader("image/png", 5, true) + "12345");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].status, 200u);
  EXPECT_EQ(file[0].fields.at("content-type"), "image/png");
  EXPECT_EQ(file[0].fields.at("connection"), "keep-alive");
  EXPECT_EQ(file[0].body, "12345");
  // Without a length the answer can only end by closing.
  EXPECT_NE(FtpFileHeader("text/plain", std::nullopt, true).find("Connection: close\r\n"), std::string::npos);

  const std::string page = FtpErrorAnswer(404, "Not Found", "No <b>/a&b</b> here", true, false);
  const auto answers = SplitAnswers(page + FtpErrorAnswer(403, "Forbidden", "x", false, false));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 404u);
  EXPECT_NE(answers[0].body.find("No &lt;b&gt;/a&amp;b&lt;/b&gt; here"), std::string::npos);
  EXPECT_EQ(answers[0].body.find("<b>"), std::string::npos);
  EXPECT_EQ(answers[1].status, 403u);
  EXPECT_EQ(answers[1].fields.at("connection"), "close");
  const auto head = SplitAnswers(FtpErrorAnswer(404, "Not Found", "x", true, true), {true});
  ASSERT_EQ(head.size(), 1u);
  EXPECT_TRUE(head[0].body.empty());
}

// The sizes of consecutive count-only frames, checked to travel unpacked.
std::vector<unsigned> CountOnlySizes(const Bytes& frames) {
  std::vector<unsigned> sizes;
  std::span<const std::uint8_t> rest(frames);
  FrameView view;
  while (PeekFrame(rest, view)) {
    EXPECT_EQ(view.flags & (tfDeflate | tfWords | tfControl), tfControl);
    EXPECT_EQ(view.payload_length, 3u);
    const std::uint8_t* p = rest.data() + view.payload_offset;
    EXPECT_EQ(p[0], ckCountOnly);
    sizes.push_back(p[1] | p[2] << 8);
    rest = rest.subspan(view.frame_length);
  }
  EXPECT_TRUE(rest.empty());
  return sizes;
}

TEST(CountOnly, SizesAreSplitIntoFramesOfAtMost65535) {
  EXPECT_TRUE(CountOnlyFrames(0).empty());
  EXPECT_EQ(CountOnlySizes(CountOnlyFrames(1)), (std::vector<unsigned>{1}));
  EXPECT_EQ(CountOnlySizes(CountOnlyFrames(65535)), (std::vector<unsigned>{65535}));
  EXPECT_EQ(CountOnlySizes(CountOnlyFrames(65536)), (std::vector<unsigned>{65535, 1}));
  EXPECT_EQ(CountOnlySizes(CountOnlyFrames(200000)), (std::vector<unsigned>{65535, 65535, 65535, 3395}));
  // A lying Content-Length costs a bounded number of frames.
  std::uint64_t total = 0;
  for (const unsigned s : CountOnlySizes(CountOnlyFrames(std::uint64_t{1} << 50))) total += s;
  EXPECT_EQ(total, kMaxCountedBytes);
}

TEST(CurlVerdicts, WhatTheBrowserIsTold) {
  EXPECT_EQ(ClassifyCurlResult(CURLE_OK, 226, true), FtpFailure::kNone);
  EXPECT_EQ(ClassifyCurlResult(CURLE_LOGIN_DENIED, 530, false), FtpFailure::kLoginRefused);
  EXPECT_EQ(ClassifyCurlResult(CURLE_REMOTE_FILE_NOT_FOUND, 550, true), FtpFailure::kNotFound);
  EXPECT_EQ(ClassifyCurlResult(CURLE_REMOTE_ACCESS_DENIED, 550, true), FtpFailure::kNotFound);
  EXPECT_EQ(ClassifyCurlResult(CURLE_FTP_COULDNT_RETR_FILE, 550, true), FtpFailure::kNotFound);
  EXPECT_EQ(ClassifyCurlResult(CURLE_FTP_COULDNT_RETR_FILE, 425, true), FtpFailure::kFailed);
  EXPECT_EQ(ClassifyCurlResult(CURLE_COULDNT_CONNECT, 0, false), FtpFailure::kUnreachable);
  // Something answered, but no FTP server: unreachable; after the login: a failure.
  EXPECT_EQ(ClassifyCurlResult(CURLE_WEIRD_SERVER_REPLY, 0, false), FtpFailure::kUnreachable);
  EXPECT_EQ(ClassifyCurlResult(CURLE_OPERATION_TIMEDOUT, 0, false), FtpFailure::kUnreachable);
  EXPECT_EQ(ClassifyCurlResult(CURLE_OPERATION_TIMEDOUT, 150, true), FtpFailure::kFailed);
  EXPECT_EQ(ClassifyCurlResult(CURLE_ABORTED_BY_CALLBACK, 0, true), FtpFailure::kCancelled);
}

}  // namespace
}  // namespace korvan::server::test
