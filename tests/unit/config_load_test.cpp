// Loading the configuration: file locations, sections and the getter rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "support/capture.h"
#include "support/child_process.h"

namespace dravo::config {
namespace {

// Each test gets a fresh directory with two candidate paths, neither of which exists until the
// test writes it, and APP_ENV naming the section to read. A test writes its files, then calls
// Init(Paths()), which takes the first readable file, parses it and fills the settings from that
// section. Tests that check the printed error line create their CapturedOutput before Init, since
// the line is printed during that call.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::MakeTempDir();
    first_ = dir_ + "/first.json";
    second_ = dir_ + "/second.json";
    setenv("APP_ENV", "demoEnv", 1);
  }
  void TearDown() override { unsetenv("APP_ENV"); }
  std::vector<std::string> Paths() const { return {first_, second_}; }

  std::string dir_, first_, second_;
};

constexpr const char* kSection =
    R"({"demoEnv":{"redis":{"url":"10.0.0.1:6380","password":"pw","index":3},
  "connect":{"restBaseUrl":"https://ex.example","loginSubUrl":"/l","wsPrivateBaseUrl":"wss://p","wsPublicBaseUrl":"wss://q"},
  "credentialReadOnly":{"okAccessKey":"k"}}})";

TEST_F(ConfigLoad, ReadsTheEnvironmentsSection) {
  testing::WriteFile(second_, kSection);
  testing::CapturedOutput out;
  MyConfig cfg;
  // Init returns an Err that tests false when there is no error, so EXPECT_FALSE here means the
  // load succeeded.
  EXPECT_FALSE(cfg.Init(Paths()));
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(cfg.Env, "demoEnv");
  EXPECT_EQ(cfg.RedisConf->Url, "10.0.0.1:6380");
  EXPECT_EQ(cfg.RedisConf->Password, "pw");
  EXPECT_EQ(cfg.RedisConf->Index, 3);
  EXPECT_EQ(cfg.ConnectConf->RestBaseUrl, "https://ex.example");
  EXPECT_EQ(cfg.ConnectConf->LoginSubUrl, "/l");
  EXPECT_EQ(cfg.ConnectConf->WsPrivateBaseUrl, "wss://p");
  EXPECT_EQ(cfg.ConnectConf->WsPublicBaseUrl, "wss://q");
  EXPECT_EQ(cfg.Config->Get("credentialReadOnly").Get("okAccessKey").String(), "k");
  // The section has no secretKey; a missing key reads as an empty string, not as an error.
  EXPECT_EQ(cfg.Config->Get("credentialReadOnly").Get("secretKey").String(), "");
}

TEST_F(ConfigLoad, FirstReadableFileWinsEvenWhenItIsNotJson) {
  testing::WriteFile(first_, R"({"demoEnv":{"redis":{"url":"first:1"}}})");
  testing::WriteFile(second_, kSection);
  MyConfig a;
  EXPECT_FALSE(a.Init(Paths()));
  EXPECT_EQ(a.RedisConf->Url, "first:1");

  // second_ still holds a valid configuration, so the error below shows that the search ends at
  // the first file that can be read, not at the first that parses.
  testing::WriteFile(first_, "not json");
  testing::CapturedOutput out;
  MyConfig b;
  Err err = b.Init(Paths());
  ASSERT_TRUE(err);
  EXPECT_EQ(out.Text(), "err2: " + err->message + "\n");
  // A failed load leaves all three pointers null and Env empty, although APP_ENV is set; callers
  // must check the error before they dereference a section.
  EXPECT_FALSE(b.Config);
  EXPECT_FALSE(b.RedisConf);
  EXPECT_FALSE(b.ConnectConf);
  EXPECT_EQ(b.Env, "");
}

TEST_F(ConfigLoad, NeitherFileReadable) {
  testing::CapturedOutput out;
  MyConfig cfg;
  Err err = cfg.Init(Paths());
  ASSERT_TRUE(err);
  // With both files missing, the error names the last path tried.
  EXPECT_EQ(err->message, "open " + second_ + ": no such file or directory");
  EXPECT_EQ(out.Text(), "err2: open " + second_ + ": no such file or directory\n");
  EXPECT_FALSE(cfg.RedisConf);
}

// A bind mount of a missing host file leaves a directory at the path.
TEST_F(ConfigLoad, DirectoryAtAPathCountsAsUnreadable) {
  // On Linux a directory can be opened for reading and only the read fails, so a successful open
  // is not enough to choose this path.
  std::filesystem::create_directory(first_);
  testing::WriteFile(second_, kSection);
  MyConfig from_second;
  EXPECT_FALSE(from_second.Init(Paths()));
  ASSERT_TRUE(from_second.RedisConf);
  EXPECT_EQ(from_second.RedisConf->Url, "10.0.0.1:6380");

  std::filesystem::remove(second_);
  std::filesystem::create_directory(second_);
  testing::CapturedOutput out;
  MyConfig neither;
  Err err = neither.Init(Paths());
  ASSERT_TRUE(err);
  // The message starts with "read", not "open", because that is the step that fails on a
  // directory.
  EXPECT_EQ(err->message, "read " + second_ + ": is a directory");
  EXPECT_EQ(out.Text(), "err2: read " + second_ + ": is a directory\n");
  EXPECT_FALSE(neither.RedisConf);
}

TEST_F(ConfigLoad, EmptyFileIsNotJson) {
  testing::WriteFile(second_, "");
  testing::CapturedOutput out;
  MyConfig cfg;
  ASSERT_TRUE(cfg.Init(Paths()));
  EXPECT_EQ(out.Text().rfind("err2: ", 0), 0u);
}

TEST_F(ConfigLoad, MissingOrUnnamedSectionGivesEmptySettings) {
  testing::WriteFile(second_,
                     R"({"": {"redis": {"url": "unnamed:1"}}, "other": {"redis": {"index": 4}}})");
  // An unset APP_ENV acts as the empty name, which picks the section whose key is "" in the file
  // above.
  unsetenv("APP_ENV");
  MyConfig unset;
  EXPECT_FALSE(unset.Init(Paths()));
  EXPECT_EQ(unset.Env, "");
  EXPECT_EQ(unset.RedisConf->Url, "unnamed:1");

  setenv("APP_ENV", "nosuch", 1);
  MyConfig none;
  EXPECT_FALSE(none.Init(Paths()));
  // An unknown section still gives a non-null RedisConf with empty strings and 0, unlike a failed
  // load.
  EXPECT_EQ(none.RedisConf->Url, "");
  EXPECT_EQ(none.RedisConf->Password, "");
  EXPECT_EQ(none.RedisConf->Index, 0);
  EXPECT_EQ(none.Config->Get("connect").Get("restBaseUrl").String(), "");

  // A top-level array is valid JSON without any sections, so Init succeeds with empty settings.
  testing::WriteFile(second_, "[1, 2]");
  MyConfig array;
  EXPECT_FALSE(array.Init(Paths()));
  EXPECT_EQ(array.RedisConf->Index, 0);
}

// Only a plain integer literal counts as an index: 2.0, 2e0 and "2" all give 0. Integers beyond
// int64_t are clamped to its nearest limit, and a repeated key takes its last value. A url that is
// not a string reads as empty.
TEST_F(ConfigLoad, IndexAndUrlForms) {
  struct Case {
    const char* redis;
    const char* url;
    int64_t index;
  } cases[] = {
      {R"("index": 2)", "", 2},
      {R"("index": 2.0)", "", 0},
      {R"("index": 2e0)", "", 0},
      {R"("index": "2")", "", 0},
      {R"("index": -1)", "", -1},
      {R"("index": 99999999999999999999)", "", INT64_MAX},
      {R"("index": -99999999999999999999)", "", INT64_MIN},
      {R"("index": 1, "index": 5)", "", 5},
      {R"("url": 6379)", "", 0},
      {R"("url": "a:1", "url": "b:2")", "b:2", 0},
  };
  for (const auto& c : cases) {
    // The first row becomes {"demoEnv":{"redis":{"index": 2}}} trailing text. Init must still
    // succeed, so whatever follows the first complete JSON value is ignored.
    testing::WriteFile(second_,
                       std::string(R"({"demoEnv":{"redis":{)") + c.redis + "}}} trailing text");
    MyConfig cfg;
    ASSERT_FALSE(cfg.Init(Paths())) << c.redis;
    EXPECT_EQ(cfg.RedisConf->Index, c.index) << c.redis;
    EXPECT_EQ(cfg.RedisConf->Url, c.url) << c.redis;
  }
}

}  // namespace
}  // namespace dravo::config
