#include "tools/update/update_publisher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>

#include "tests/support/test_paths.h"
#include "updater/file_digest.h"
#include "updater/update_block.h"
#include "updater/update_signature.h"
#include "updater/version_info.h"

namespace korvan {
namespace {

namespace fs = std::filesystem;

class UpdatePublisher : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvan-publisher-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "in");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / "in" / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string Read(const fs::path& path) { return test::ReadFileText(path); }
  // Every file of `folder` with its content.
  static std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) files[entry.path().filename()] = Read(entry.path());
    return files;
  }
  std::string MakeKeys() {
    std::string error;
    EXPECT_TRUE(GenerateSigningKeyPair(dir_ / "keys", &error)) << error;
    return Read(dir_ / "keys" / std::string(kUpdateSigningKeyFile));
  }
  PublishOptions Options() {
    PublishOptions options;
    options.base_url = "http://updates.example:8080/korvan/";
    options.out_dir = dir_ / "out";
    return options;
  }

  fs::path dir_;
};

std::string NoiseBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

TEST_F(UpdatePublisher, PublishedFilesReadBackAsTheClientReadsThem) {
  const std::string public_pem = MakeKeys();
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i % 17) + " of the program\n";
  const std::map<std::string, std::string> inputs = {
      {"korvan", text}, {"en kvl.dat", NoiseBytes(70000)}, {"Korvan.chm", "help"}};
  PublishOptions options = Options();
  options.key_file = dir_ / "keys" / std::string(kSigningPrivateKeyFile);
  options.files = {{"korvan", Write("a", inputs.at("korvan"))},
                   {"en kvl.dat", Write("b", inputs.at("en kvl.dat"))}};
  options.help_files = {{"Korvan.chm", Write("c", inputs.at("Korvan.chm"))}};
  options.descriptions = {{"en", "[1.2.0.5]\nFaster pages\r\n\r\n"}};

  std::string error;
  const auto report = PublishUpdate(options, &error);
  ASSERT_TRUE(report) << error;
  EXPECT_TRUE(report->is_signed);

  const std::string file = Read(dir_ / "out" / std::string(kVersionInfoFile));
  const VersionInfoFile info(file);
  EXPECT_EQ(info.Value("Count"), "2");
  EXPECT_EQ(info.Value("HelpCount"), "1");
  EXPECT_EQ(info.Value("Description_en"), "[1.2.0.5]#13#10Faster pages");
  std::vector<std::pair<std::string, std::string>> entries = {{"", "1"}, {"", "2"}, {"Help", "1"}};
  for (const auto& [prefix, n] : entries) {
    const std::string name = info.Value(prefix + "Name" + n);
    ASSERT_TRUE(inputs.count(name)) << name;
    EXPECT_EQ(info.Value(prefix + "Hash" + n), DigestText(inputs.at(name)));
    const std::string url = info.Value(prefix + "URL" + n);
    const std::string base = "http://updates.example:8080/korvan/";
    ASSERT_EQ(url.rfind(base, 0), 0U) << url;
    const fs::path container = dir_ / "out" / ContainerNameOf(name);
    EXPECT_EQ(info.Value(prefix + "Size" + n), std::to_string(fs::file_size(container)));
    std::string unpack_error;
    EXPECT_EQ(UnpackUpdateBlock(Read(container), &unpack_error), inputs.at(name)) << unpack_error;
  }
  // The blank is encoded.
  EXPECT_EQ(info.Value("URL2"), "http://updates.example:8080/korvan/en%20kvl.dat.kub");
  // The text compresses; the noise is stored.
  EXPECT_LT(fs::file_size(dir_ / "out/korvan.kub"), text.size() / 10);

  EXPECT_NE(file.find("\r\nSignature="), std::string::npos);
  EXPECT_EQ(file.find('\n'), file.find('\r') + 1);  // CR LF lines
  EXPECT_EQ(VerifyVersionInfo(file, public_pem), SignatureCheck::kValid);
  std::string changed = file;
  changed[changed.find("Hash1=") + 6] ^= 1;
  EXPECT_EQ(VerifyVersionInfo(changed, public_pem), SignatureCheck::kInvalid);
  // Only the publish's files are left: no temporary ones.
  EXPECT_EQ(Snapshot(dir_ / "out").size(), 4U);
}

TEST_F(UpdatePublisher, UnsignedWithoutAKey) {
  PublishOptions options = Options();
  options.files = {{"korvan", Write("a", "x")}};
  std::string error;
  const auto report = PublishUpdate(options, &error);
  ASSERT_TRUE(report) << error;
  EXPECT_FALSE(report->is_signed);
  const std::string file = Read(report->info_file);
  EXPECT_EQ(file.find("Signature="), std::string::npos);
  EXPECT_EQ(file.find("HelpCount"), std::string::npos);
}

TEST_F(UpdatePublisher, KeygenRefusesToReplaceAKey) {
  MakeKeys();
  const fs::path private_file = dir_ / "keys" / std::string(kSigningPrivateKeyFile);
  EXPECT_EQ(fs::status(private_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto before = Snapshot(dir_ / "keys");
  std::string error;
  EXPECT_FALSE(GenerateSigningKeyPair(dir_ / "keys", &error));
  EXPECT_NE(error.find("exists already"), std::string::npos) << error;
  // A lone public key counts too: it is what clients ship.
  fs::remove(private_file);
  EXPECT_FALSE(GenerateSigningKeyPair(dir_ / "keys", &error));
  EXPECT_FALSE(fs::exists(private_file));
  fs::remove(dir_ / "keys" / std::string(kUpdateSigningKeyFile));
  fs::create_directories(dir_ / "keys");
  EXPECT_TRUE(GenerateSigningKeyPair(dir_ / "keys", &error)) << error;
  EXPECT_NE(Snapshot(dir_ / "keys"), before);
}

TEST_F(UpdatePublisher, NamesThatLeaveTheProgramFolderAreRefused) {
  std::string error;
  for (const std::string hostile : {"/etc/passwd=x", "../korvan=x", "a/../../b=x", "a/..=x", "..=x", "a\\b=x",
                                    "a//b=x", "./a=x", "a/=x", "bad\nname=x", "=x", "name="}) {
    EXPECT_FALSE(ParsePublishInput(hostile, &error)) << hostile;
  }
  const auto plain = ParsePublishInput("build/bin/korvan-update", &error);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "korvan-update");
  EXPECT_FALSE(ParsePublishInput("languages/cz.kvl=x", &error)) << "the client stores plain names only";
  const auto named = ParsePublishInput("cz.kvl=po/cz=1.kvl", &error);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "cz.kvl");
  EXPECT_EQ(named->path, "po/cz=1.kvl");

  // PublishUpdate checks again: options may be built without the parser.
  PublishOptions options = Options();
  options.files = {{"../../.profile", Write("a", "x")}};
  EXPECT_FALSE(PublishUpdate(options, &error));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  options.files = {{"a/b", Write("a", "x")}};
  EXPECT_FALSE(PublishUpdate(options, &error));
}

TEST_F(UpdatePublisher, BadInputChangesNothingPublished) {
  PublishOptions good = Options();
  good.files = {{"korvan", Write("a", "old program")}};
  std::string error;
  ASSERT_TRUE(PublishUpdate(good, &error)) << error;
  const auto before = Snapshot(dir_ / "out");

  const fs::path big = dir_ / "in" / "big";
  std::ofstream(big).close();
  fs::resize_file(big, kMaxUpdateFileSize + 1);  // sparse: costs no disk
  Write("bad.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  const std::vector<std::pair<std::string, std::function<void(PublishOptions&)>>> cases = {
      {"is missing", [&](PublishOptions& o) { o.files.push_back({"gone", dir_ / "in" / "gone"}); }},
      {"is empty", [&](PublishOptions& o) { o.files.push_back({"empty", Write("empty", "")}); }},
      {"256 MiB", [&](PublishOptions& o) { o.files.push_back({"big", big}); }},
      {"no Ed25519 private key", [&](PublishOptions& o) { o.key_file = dir_ / "in" / "bad.key"; }},
      {"http://", [&](PublishOptions& o) { o.base_url = "https://updates.example"; }},
      {"needs a host", [&](PublishOptions& o) { o.base_url = "http:///path"; }},
      {"control character", [&](PublishOptions& o) { o.descriptions = {{"en", std::string("a\0b", 3)}}; }},
      {"given twice", [&](PublishOptions& o) { o.descriptions = {{"en", "a"}, {"EN", "b"}}; }},
  };
  for (const auto& [message, change] : cases) {
    PublishOptions options = Options();
    options.files = {{"korvan", Write("a2", "new program")}};
    change(options);
    EXPECT_FALSE(PublishUpdate(options, &error)) << message;
    EXPECT_NE(error.find(message), std::string::npos) << error;
    EXPECT_EQ(Snapshot(dir_ / "out"), before) << message;
  }
}

TEST_F(UpdatePublisher, PrivateKeyMayNotLieInTheOutputFolder) {
  std::string error;
  ASSERT_TRUE(GenerateSigningKeyPair(dir_ / "out" / "keys", &error)) << error;
  PublishOptions options = Options();
  options.files = {{"korvan", Write("a", "x")}};
  options.key_file = dir_ / "out" / "keys" / std::string(kSigningPrivateKeyFile);
  EXPECT_FALSE(PublishUpdate(options, &error));
  EXPECT_NE(error.find("keep it elsewhere"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir_ / "out" / std::string(kVersionInfoFile)));
}

TEST(UpdateSigning, SignsOnlyWholeLinesWithAnEd25519Key) {
  const fs::path dir = fs::temp_directory_path() / ("korvan-signing-test-" + std::to_string(getpid()));
  fs::remove_all(dir);
  std::string error;
  ASSERT_TRUE(GenerateSigningKeyPair(dir, &error)) << error;
  const std::string private_pem = test::ReadFileText(dir / std::string(kSigningPrivateKeyFile));
  const std::string public_pem = test::ReadFileText(dir / std::string(kUpdateSigningKeyFile));
  fs::remove_all(dir);
  EXPECT_NE(private_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(public_pem.find("BEGIN PUBLIC KEY"), std::string::npos);

  const auto signed_text = SignVersionInfo("Count=0\r\n", private_pem, &error);
  ASSERT_TRUE(signed_text) << error;
  EXPECT_EQ(SplitSignature(*signed_text).signed_part, "Count=0\r\n");
  EXPECT_EQ(VerifyVersionInfo(*signed_text, public_pem), SignatureCheck::kValid);
  EXPECT_FALSE(SignVersionInfo("Count=0", private_pem, &error));
  EXPECT_FALSE(SignVersionInfo(*signed_text, private_pem, &error));  // signed twice
  EXPECT_FALSE(SignVersionInfo("Count=0\r\n", public_pem, &error));
}

TEST(UpdateUrls, BaseUrlAndContainerNames) {
  std::string error;
  EXPECT_EQ(NormaliseBaseUrl("http://h/", &error), "http://h");
  EXPECT_EQ(NormaliseBaseUrl("HTTP://[::1]:8080/a//", &error), "HTTP://[::1]:8080/a");
  for (const char* bad : {"ftp://h", "http://", "http://h:0", "http://h:99999", "http://h/a b", "http://h/?x",
                          "http://u@h/"}) {
    EXPECT_FALSE(NormaliseBaseUrl(bad, &error)) << bad;
  }
  EXPECT_EQ(ContainerNameOf("languages/en.kvl"), "languages_en.kvl.kub");
  EXPECT_EQ(PercentEncode("a b%\xE8/~"), "a%20b%25%E8%2F~");
  EXPECT_EQ(EncodeDescription("a\r\nb\nc\rd\te\n\n", &error), "a#13#10b#13#10c#13#10d\te");
}

// The tool as a maker runs it.
class UpdateTool : public UpdatePublisher {
 protected:
  int Run(const std::string& args) {
    const std::string command = "cd '" + dir_.string() + "' && '" + (test::BinDir() / "korvan-codec").string() +
                                "' " + args + " > out.txt 2> err.txt";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Error() { return Read(dir_ / "err.txt"); }
};

TEST_F(UpdateTool, KeygenThenPublishSigned) {
  ASSERT_EQ(Run("update keygen --out keys"), 0) << Error();
  EXPECT_EQ(Run("update keygen --out keys"), 1);
  EXPECT_NE(Error().find("exists already"), std::string::npos) << Error();
  Write("korvan", "program");
  Write("notes.txt", "[1.1.0.2]\nFixes\n");
  ASSERT_EQ(Run("update publish --base-url http://127.0.0.1:8000 --out out --key keys/update-signing.key "
                "--description-en-file in/notes.txt --description-cz Opravy --help-file Korvan.chm=in/notes.txt "
                "in/korvan"),
            0)
      << Error();
  const std::string file = Read(dir_ / "out" / std::string(kVersionInfoFile));
  EXPECT_EQ(VerifyVersionInfo(file, Read(dir_ / "keys" / std::string(kUpdateSigningKeyFile))),
            SignatureCheck::kValid);
  const VersionInfoFile info(file);
  EXPECT_EQ(info.Value("URL1"), "http://127.0.0.1:8000/korvan.kub");
  EXPECT_EQ(info.Value("HelpName1"), "Korvan.chm");
  EXPECT_EQ(info.Value("Description_en"), "[1.1.0.2]#13#10Fixes");
  EXPECT_EQ(info.Value("Description_cz"), "Opravy");

  EXPECT_EQ(Run("update publish --out out in/korvan"), 2);
  EXPECT_EQ(Error().rfind("korvan-codec: update publish needs --base-url URL\nusage:", 0), 0U) << Error();
  EXPECT_EQ(Run("update publish --base-url http://h --out out --bogus 1 in/korvan"), 2);
  EXPECT_EQ(Run("update publish --base-url http://h --out out in/missing"), 1);
  EXPECT_EQ(Error(), "korvan-codec: input file in/missing is missing\n");
}

}  // namespace
}  // namespace korvan
