// What an S3 store alone is asked for, beside what every remote has to do (tests/mirror).

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "extensions/s3/S3Remote.h"
#include "tests/webdav/ServerProcess.h"

namespace docsource::s3::test {
namespace {

using enum RemoteProblem;
using webdav::test::contentOf;
using webdav::test::problemIn;
using webdav::test::ServerProcess;
using webdav::test::textOf;
using webdav::test::TextSource;

// The examples of the reference ("Signature Calculations for the Authorization Header").
TEST(Signature, IsThatOfThePublishedExamples) {
  const Credentials who{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", {}};
  const auto sign = [&](Signable request, const std::string& content = "") {
    request.headers["host"] = "examplebucket.s3.amazonaws.com";
    request.headers["x-amz-date"] = "20130524T000000Z";
    request.headers["x-amz-content-sha256"] = hashOf(content);
    const auto text = authorization(request, who, "us-east-1", "20130524T000000Z");
    return text.substr(text.find("Signature=") + 10);
  };
  EXPECT_EQ(sign({"GET", "/test.txt", "", {{"range", "bytes=0-9"}}}),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(sign({"PUT",
                  "/" + encoded("test$file.text", true),
                  "",
                  {{"date", "Fri, 24 May 2013 00:00:00 GMT"},
                   {"x-amz-storage-class", "REDUCED_REDUNDANCY"}}},
                 "Welcome to Amazon S3."),
            "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
  EXPECT_EQ(sign({"GET", "/", queryOf({{"lifecycle", ""}}), {}}),
            "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
  EXPECT_EQ(sign({"GET", "/", queryOf({{"prefix", "J"}, {"max-keys", "2"}}), {}}),
            "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
  EXPECT_EQ(encoded("a b/+=@:()*~\xc3\xa4", true), "a%20b/%2B%3D%40%3A%28%29%2A~%C3%A4");
}

class S3 : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!server_.url()) GTEST_SKIP() << server_.says();
    remote_ = make("docs/top");
    const auto identity = remote_->identity(true);
    ASSERT_TRUE(identity) << textOf(identity.error());
  }
  bool isMoto() const { return GetParam() == "moto"; }
  std::unique_ptr<Remote> make(const std::string& place, const std::string& who = "S3RVER") {
    S3Options options;
    options.url = "s3://" + place;
    options.endpoint = server_.url();
    options.credentials = [who] { return Result<Credentials>({who, "S3RVER", {}}); };
    options.partSize = 5UL * 1024 * 1024;
    options.pageSize = 3;
    return *makeS3Remote(std::move(options));
  }
  static Result<RemoteItem> write(Remote& remote, const std::string& path, const std::string& text,
                                  const std::optional<std::string>& version = std::nullopt) {
    TextSource source(text);
    return remote.write(path, version,
                        {RemoteTime(std::chrono::nanoseconds(1234567890123456789)), 0750}, source);
  }
  static std::map<std::string, RemoteItem> list(Remote& remote, const std::string& path) {
    std::map<std::string, RemoteItem> items;
    const auto listed = remote.list(path, [&](const RemoteItem& item) {
      EXPECT_TRUE(items.emplace(item.name, item).second) << item.name;
    });
    EXPECT_TRUE(listed) << textOf(listed.error());
    return items;
  }

  ServerProcess server_{GetParam(), S3_SERVERS};
  std::unique_ptr<Remote> remote_;
};

TEST_P(S3, KeepsDocumentsOfEverySizeWithTimeAndPermissions) {
  EXPECT_EQ(problemIn(make("docs", "none")->identity(false)),
            isMoto() ? std::nullopt : std::optional(notAuthorised));
  EXPECT_EQ(problemIn(make("none")->identity(false)), unreachable);
  std::string large;
  for (int i = 0; large.size() < 11'000'000; ++i) large += std::to_string(i) + " ";
  auto item = write(*remote_, "large", large);
  ASSERT_TRUE(item) << textOf(item.error());
  EXPECT_EQ(contentOf(*remote_, "large", item->version), large);
  EXPECT_EQ(contentOf(*remote_, "large", item->version, 5'242'870, 20),
            large.substr(5'242'870, 20));
  EXPECT_EQ(problemIn(write(*remote_, "large", large)), changedMeanwhile);
  const auto first = item->version;
  item = write(*remote_, "large", large + "!", first);
  ASSERT_TRUE(item) << textOf(item.error());
  EXPECT_EQ(problemIn(write(*remote_, "large", large, first)), changedMeanwhile);
  TextSource broken(large, Error::posix(EIO, "reading"));
  EXPECT_FALSE(remote_->write("large", item->version, {}, broken));
  EXPECT_EQ(remote_->look("large")->version, item->version);
  // (The other one knows no giving up.)
  if (isMoto()) {
    qx::test::ChildProcess unfinished(
        {"python3", "-c",
         "import sys, urllib.request as u; "
         "print(u.urlopen(sys.argv[1]).read().decode().count('<UploadId>'))",
         *server_.url() + "/docs?uploads"});
    EXPECT_EQ(unfinished.readLine(), "0") << "an upload that failed costs room";
    unfinished.wait();
  }

  // A copy has another tag than what was sent in parts. A move that was broken off goes on with it,
  // and takes nothing else for it.
  const auto current = remote_->look("large");
  ASSERT_TRUE(remote_->move("large", "copy", current->version));
  for (const bool isCopy : {false, true}) {
    TextSource source(large + (isCopy ? "!" : "?"));
    const auto again = remote_->write(
        "large", std::nullopt, {isCopy ? current->modified : RemoteTime(), std::nullopt}, source);
    ASSERT_TRUE(again) << textOf(again.error());
    EXPECT_EQ(problemIn(remote_->move("large", "copy", again->version)),
              isCopy ? std::nullopt : std::optional(changedMeanwhile));
    const auto left = isCopy ? remote_->move("copy", "large", remote_->look("copy")->version)
                             : remote_->look("large");
    ASSERT_TRUE(left);
    if (!isCopy) {
      ASSERT_TRUE(remote_->remove("large", left->version));
    }
  }

  // Another machine sees time and permissions, without having been told.
  ASSERT_TRUE(write(*remote_, "small", ""));
  const auto other = make("docs/top");
  for (const auto* remote : {remote_.get(), other.get()}) {
    const auto listed = list(const_cast<Remote&>(*remote), "");
    ASSERT_EQ(listed.size(), 2U);
    for (const auto& [name, each] : listed) {
      EXPECT_EQ(each.modified, RemoteTime(std::chrono::nanoseconds(1234567890123456789))) << name;
      EXPECT_EQ(each.mode, 0750U) << name;
    }
  }
  const auto version = other->look("small")->version;
  ASSERT_TRUE(other->setAttributes("small", version, {std::nullopt, 0600}));
  EXPECT_EQ(other->look("small")->mode, 0600U);
  EXPECT_EQ(other->look("small")->modified,
            RemoteTime(std::chrono::nanoseconds(1234567890123456789)));
}

TEST_P(S3, KeepsEveryNameAndWhatHasNoPlace) {
  std::set<std::string> kept;
  for (const std::string name :
       {"plain", "+ = @ : ( ) *", "100% #?&;!$", "%41", "<a>&amp;", "\"quotes\" 'too'",
        "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80", "~", ".hidden"}) {
    // One server makes files of keys, and names of files end at 255 bytes.
    const auto item = write(*remote_, name, name);
    ASSERT_TRUE(item) << name << ": " << textOf(item.error());
    kept.insert(name);
    EXPECT_EQ(contentOf(*remote_, name, item->version), name);
  }
  EXPECT_EQ(problemIn(write(*remote_, "caf\xe9", "x")), notPermitted);
  std::set<std::string> names;
  for (const auto& [name, item] : list(*remote_, "")) names.insert(name);
  EXPECT_EQ(names, kept);

  // By keys that no file system has: a remote whose top is such a place.
  if (!isMoto()) return;
  const auto put = [&](const std::string& place, const std::string& name) {
    ASSERT_TRUE(write(*make(place), name, name)) << place;
  };
  put("docs/top/d", "a");
  put("docs/top/d/a", "b");
  put("docs/top/d//", "x");
  put("docs/top/d/..", "y");
  const auto long_ = std::string(300, 'n');
  put("docs/top/d", long_);
  const auto shown = list(*remote_, "d");
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown.at("a").kind, RemoteKind::directory);
  const auto below = list(*remote_, "d/a");
  ASSERT_TRUE(remote_->remove("d/a/b", below.at("b").version));
  ASSERT_TRUE(remote_->remove("d/a", std::nullopt));
  EXPECT_EQ(list(*remote_, "d").at("a").kind, RemoteKind::file);
  ASSERT_TRUE(remote_->remove("d/a", list(*remote_, "d").at("a").version));
  EXPECT_EQ(problemIn(remote_->remove("d", std::nullopt)), changedMeanwhile);
  ASSERT_TRUE(remote_->move("d", "e", std::nullopt));
  EXPECT_TRUE(make("docs/top/e/..")->look("y"));
  EXPECT_TRUE(make("docs/top/e")->look(long_));
}

/// A store whose disk was full has lost its notes of one object.
TEST_P(S3, ADamagedObjectIsTheTroubleOfItsOwn) {
  if (isMoto()) GTEST_SKIP() << "it keeps nothing on a disk";
  for (const char* path : {"a", "b"}) ASSERT_TRUE(write(*remote_, path, path));
  ASSERT_TRUE(remote_->makeDirectory("d", {}));
  const auto good = write(*remote_, "d/good", "good");
  ASSERT_TRUE(good);
  std::filesystem::resize_file(server_.files() + "/docs/top/a._S3rver_metadata.json", 0);
  const auto again = make("docs/top");
  ASSERT_TRUE(again->identity(true)) << "its listing is not needed to know it";
  EXPECT_EQ(problemIn(again->look("a")), failed);
  EXPECT_EQ(problemIn(write(*again, "a", "new")), failed);
  EXPECT_EQ(problemIn(again->list("", [](const RemoteItem&) {})), failed);
  EXPECT_EQ(contentOf(*again, "b", again->look("b")->version), "b");
  EXPECT_EQ(list(*again, "d").at("good").version, good->version);
  EXPECT_TRUE(write(*again, "d/new", "new"));
}

TEST(ScriptedStore, AListingEndsAndWhatIsWrongWithOneEntryHidesNoOther) {
  ServerProcess server("plain", SCRIPTED);
  S3Options options;
  options.url = "s3://docs/top";
  options.endpoint = server.url()->substr(0, server.url()->find("/dav/"));
  options.credentials = [] { return Result<Credentials>({"who", "secret", {}}); };
  options.storeTimes = true;
  options.connection.wait = [](std::chrono::milliseconds) { return true; };
  const auto remote = *makeS3Remote(std::move(options));
  const auto listed = [&](const std::string& entries, const std::string& next = "") {
    const auto more = next.empty() ? ""
                                   : "<IsTruncated>true</IsTruncated><NextContinuationToken>" +
                                         next + "</NextContinuationToken>";
    server.ask(R"({"faults": [{"method": "GET", "status": 200, "body": "<ListBucketResult>)" +
               more + entries + R"(</ListBucketResult>"}]})");
    std::string text;
    const auto done = remote->list("", [&](const RemoteItem& item) {
      text += item.name + " " + (item.trouble ? "!" : std::to_string(item.size)) + ",";
    });
    return done ? text : textOf(done.error());
  };
  const auto object = [](const std::string& key, const std::string& size) {
    return "<Contents><Key>" + key + "</Key><Size>" + size + "</Size><ETag>t</ETag></Contents>";
  };
  const auto good = object("top/good", "7");
  for (const char* size : {"-1", "18446744073709551616", "9223372036854775808", "many", ""}) {
    EXPECT_EQ(listed(object("top/bad", size) + good), "good 7,bad !,") << size;
  }
  EXPECT_EQ(listed(object("elsewhere", "1") + good), "good 7,/elsewhere !,");
  EXPECT_EQ(listed(object("top/../out", "1") + good), "good 7,/top/../out !,");
  for (const auto& entries : {std::string(), good, object("top/#", "1")}) {
    EXPECT_NE(listed(entries, "#").find("has no end"), std::string::npos) << entries;
  }

  // A document is as long as it was listed, or none.
  server.ask(R"({"faults": [{"method": "GET", "status": 206, "body": "0123456", "headers":)"
             R"( {"ETag": "t", "Content-Range": "bytes 0-6/9"}}]})");
  EXPECT_TRUE(contentOf(*remote, "good", "7:t").starts_with("error"));
  server.ask(R"({"faults": [{"method": "GET", "status": 206, "body": "0123456", "headers":)"
             R"( {"ETag": "t", "Content-Range": "bytes 0-6/7"}}]})");
  EXPECT_EQ(contentOf(*remote, "good", "7:t"), "0123456");
}

INSTANTIATE_TEST_SUITE_P(Of, S3, testing::Values("moto", "s3rver"),
                         [](const auto& of) { return of.param; });

}  // namespace
}  // namespace docsource::s3::test
