// An account on a server, as a person has it: a real server, real daemons, the account's own
// process and the tool.

#include "tests/endtoend/Broker.h"

namespace qx::test {
namespace {

namespace fs = std::filesystem;

struct Kind {
  /// Of the account, and its server of servers.py.
  std::string name;
  std::string server;
  std::string script;
  std::string secret;
  /// "OPTION-command" and "OPTION-file" say what tells the secret.
  std::string option;
  std::string login = " --user user";
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class ServerAccounts : public Broker, public testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    if (!server_ || !address_.starts_with("http")) GTEST_SKIP() << address_;
    fs::create_directory(home_);
    startPlatform();
    start();
    keep("secret", GetParam().secret + "\n", 0600);
    keep("wrong", "wrong\n" + std::string(isS3() ? "wrong\n" : ""), 0600);
    keep("open", GetParam().secret + "\n", 0644);
  }
  void TearDown() override {
    if (server_) server_->wait();
  }

  bool isS3() const { return GetParam().name == "s3"; }
  void keep(const std::string& name, const std::string& text, mode_t mode) const {
    std::ofstream(places_ / name) << text;
    ASSERT_EQ(::chmod((places_ / name).c_str(), mode), 0);
  }
  /// Adding an account is refused, for that reason, and nothing is left of it.
  void refuses(const std::string& options, const std::string& reason,
               const std::optional<std::string>& address = std::nullopt) const {
    const auto outcome = shell(add(options, address));
    EXPECT_EQ(outcome.status, 1) << options;
    EXPECT_NE(outcome.text().find(reason), std::string::npos) << options << ": " << outcome.text();
    EXPECT_TRUE(fs::is_empty(installation_ / "Extensions")) << options;
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/DocSource/Work"))) << options;
  }
  std::string add(const std::string& options,
                  const std::optional<std::string>& address = std::nullopt) const {
    const auto where = address.value_or(address_);
    return "docsource add " + GetParam().name + " Work " +
           (isS3() ? "s3://docs/deep --endpoint " + where : where + GetParam().login) + " " +
           options;
  }
  std::string trusted() const {
    return GetParam().server == "tls" ? " --ca '" + server_place_ + "/certificate'" : "";
  }
  std::string from(const std::string& name) const {
    return GetParam().option + "-file '" + (places_ / name) + "'" + trusted();
  }
  std::string here(const std::string& name) const { return home_ + "/DocSource/Work/" + name; }
  /// As another program does with the server: gets, puts and deletes.
  Outcome there(const std::string& method, const std::string& name,
                const std::string& text = "") const {
    const auto url = address_ + (isS3() ? "/docs/deep/" : "") + name;
    return shell(
        "python3 -c 'import base64, ssl, sys, urllib.request\n"
        "word = base64.b64encode(b\"user:pass word\").decode()\n"
        "body = sys.argv[3].encode() if sys.argv[1] == \"PUT\" else None\n"
        "request = urllib.request.Request(sys.argv[2], body, {\"Authorization\": \"Basic \" + "
        "word} if sys.argv[2].startswith(\"https\") else {}, method=sys.argv[1])\n"
        "print(urllib.request.urlopen(request, context=ssl._create_unverified_context() if "
        "sys.argv[2].startswith(\"https\") else None).read().decode(), end=\"\")' " +
        method + " '" + url + "' '" + text + "'");
  }
  bool isThere(const std::string& name, const std::string& text) const {
    const auto outcome = there("GET", name);
    return outcome.status == 0 && outcome.output == text;
  }
  bool isHere(const std::string& name) const { return fs::exists(here(name)); }
  /// Nothing that is kept, logged or said has the secret in it.
  void expectUntold(const std::string& said) const {
    const std::string secret = GetParam().secret.substr(GetParam().secret.find('\n') + 1);
    EXPECT_EQ(
        ask("grep -rlsF '" + secret + "' '" + installation_.root() + "' '" + home_ + "' || true"),
        "");
    EXPECT_EQ(daemon_->count(secret), 0U);
    EXPECT_EQ(said.find(secret), std::string::npos) << said;
  }

  const std::string server_place_ = places_ / "server";
  std::optional<ChildProcess> server_{
      std::in_place,
      std::vector<std::string>{"python3", GetParam().script, GetParam().server, server_place_}};
  const std::string address_ = server_->readLine();
};

INSTANTIATE_TEST_SUITE_P(
    , ServerAccounts,
    testing::Values(Kind{"webdav", "tls", WEBDAV_SERVERS, "pass word", "--password"},
                    Kind{"s3", "s3rver", S3_SERVERS, "S3RVER\nS3RVER", "--key"}),
    [](const auto& kind) { return kind.param.name; });

TEST_P(ServerAccounts, DocumentsAreReadEditedAndCarriedBack) {
  ASSERT_EQ(there("PUT", "letter.txt", "from there").status, 0);
  refuses(from("wrong"), "does not accept");
  refuses(from("open"), "its mode has to be 0600");
  refuses(GetParam().option + "-command 'echo hush; exit 1'" + trusted(), "command for it failed");
  refuses(GetParam().option + "-command echo" + trusted(), "what the command for it prints");
  refuses(from("secret"), "cannot be reached",
          isS3() ? "http://127.0.0.1:9" : "https://127.0.0.1:9");
  if (!isS3()) {
    refuses("--password-file '" + (places_ / "secret") + "'", "not trusted");
    refuses(from("secret"), "do not belong", "https://user:hush@127.0.0.1:9");
    refuses("", "--password-command");
  }
  ask(add(from("secret")));
  ASSERT_TRUE(eventually([&] { return isHere("letter.txt"); }));
  std::string said = ask("docsource status --json '" + here("letter.txt") + "'");
  EXPECT_NE(said.find("placeholder"), std::string::npos) << said;
  EXPECT_EQ(fs::file_size(here("letter.txt")), 10U);
  EXPECT_EQ(ask("docsource read '" + here("letter.txt") + "'"), "from there");

  // In place, saved over, made; a document of several parts.
  ask("cd '" + here("") +
      "' && printf ' and from here' >> letter.txt && mkdir notes && echo one > notes/one && "
      "echo saved > notes/.new && mv notes/.new notes/saved && "
      "head -c 20000000 /dev/zero > notes/large");
  ask("docsource sync Work");
  EXPECT_TRUE(isThere("letter.txt", "from there and from here"));
  EXPECT_TRUE(isThere("notes/saved", "saved\n"));
  EXPECT_EQ(there("GET", "notes/large").output.size(), 20'000'000U);

  // The other side changes; what is given back comes again.
  ASSERT_EQ(there("PUT", "notes/one", "theirs").status, 0);
  ASSERT_EQ(there("PUT", "notes/new", "new").status, 0);
  ask("docsource sync Work");
  EXPECT_TRUE(eventually([&] { return isHere("notes/new"); }));
  EXPECT_EQ(ask("docsource read '" + here("notes/one") + "'"), "theirs");
  ask("docsource evict '" + here("notes/large") + "'");
  EXPECT_EQ(ask("docsource read '" + here("notes/large") + "' | wc -c"), "20000000\n");
  said += ask("docsource accounts; docsource accounts --json; docsource status -r '" + here("") +
              "'; docsource bundles --json");
  EXPECT_NE(said.find(isS3() ? "s3://docs/deep" : address_), std::string::npos) << said;

  // The server goes away in the middle.
  server_->wait();
  server_.reset();
  ask("echo meanwhile > '" + here("meanwhile") + "'");
  const auto away = shell("docsource sync Work");
  EXPECT_EQ(away.status, 1);
  EXPECT_NE(away.text().find("offline"), std::string::npos) << away.text();
  EXPECT_EQ(ask("cat '" + here("meanwhile") + "'"), "meanwhile\n");
  expectUntold(said + away.text());
  ask("docsource remove Work --discard");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ + "/DocSource/Work")));
}

class GuardedServer : public ServerAccounts {};

INSTANTIATE_TEST_SUITE_P(, GuardedServer,
                         testing::Values(Kind{"webdav", "guarded", WEBDAV_SERVERS, "a.token",
                                              "--password", " --bearer"}),
                         [](const auto& kind) { return kind.param.server; });

/// A server that only the proxy reaches, that shows a certificate of an authority which the system
/// does not know, and wants one and a token: without any of these there is no account.
TEST_P(GuardedServer, IsReachedByWhoHasTheTokenTheCertificateAndTheWay) {
  const auto port = address_.substr(address_.rfind(':') + 1);
  ChildProcess proxy({"python3", PROXY, port.substr(0, port.size() - 1)});
  ::setenv("no_proxy", "127.0.0.1", 1);
  const std::string address = "https://127.0.0.1:9/";
  const std::string way = " --proxy " + proxy.readLine();
  const auto file = [&](const std::string& name) {
    return " '" + server_place_ + "/" + name + "'";
  };
  const auto certificate = [&](const std::string& whose) {
    return " --certificate" + file(whose) + " --certificate-key" + file(whose + ".key");
  };
  const std::string trust = " --ca" + file("authority");
  const std::string token = " --password-command 'cat " + (places_ / "secret") + "'";
  refuses(trust + certificate("mine") + token, "cannot be reached", address);
  refuses(way + certificate("mine") + token, "not trusted", address);
  refuses(way + trust + token, "No required SSL certificate was sent", address);
  refuses(way + trust + certificate("theirs") + token, "SSL certificate", address);
  refuses(way + trust + certificate("mine") + " " + from("wrong"), "does not accept", address);

  std::ofstream(server_place_ + "/files/letter") << "from there";
  ask(add(way + trust + certificate("mine") + token, address));
  ASSERT_TRUE(eventually([&] { return isHere("letter"); }));
  EXPECT_EQ(ask("docsource read '" + here("letter") + "'"), "from there");
  const auto said = ask("printf ' and here' >> '" + here("letter") +
                        "' && docsource sync Work && docsource accounts --json");
  EXPECT_EQ(ask("cat" + file("files/letter")), "from there and here");
  expectUntold(said);
}

class LoginPage : public ServerAccounts {};

INSTANTIATE_TEST_SUITE_P(, LoginPage,
                         testing::Values(Kind{"webdav", "cloud", SCRIPTED_SERVER,
                                              "for this \" account", ""}),
                         [](const auto& kind) { return kind.param.server; });

TEST_P(LoginPage, GivesTheAccountAPasswordOfItsOwn) {
  const auto& secret = GetParam().secret;
  server_->ask(
      R"({"digest": true, "secret": "for this \" account", "files": {"letter": "words"}})");
  const auto top = address_.substr(0, address_.find("/remote.php"));
  const std::string said = installation_ / "said";
  const auto text = [&] { return contentOf(said); };
  const auto beginToAdd = [&](const std::string& options) {
    return ChildProcess({"env", "HOME=" + home_, "DOCSOURCE_ROOT=" + installation_.root(), "sh",
                         "-c",
                         builtProgram("docsource") + " add webdav Work '" + top + "/' --login " +
                             options + " < /dev/null > '" + said + "' 2>&1"});
  };
  auto refused = beginToAdd("--user somebody");
  EXPECT_EQ(refused.wait(), 1);
  EXPECT_EQ(server_->ask("{}").find("POST"), std::string::npos);
  // Somebody else's address is answered.
  server_->ask(R"({"agreed": "http://127.0.0.1:1"})");
  auto fooled = beginToAdd("");
  EXPECT_EQ(fooled.wait(), 1);
  EXPECT_NE(text().find("answer is not complete"), std::string::npos) << text();
  EXPECT_TRUE(fs::is_empty(installation_ / "Extensions")) << text();
  server_->ask(R"({"agreed": null})");

  auto adding = beginToAdd("");
  ASSERT_TRUE(eventually([&] { return text().find(top + "/page") != std::string::npos; }))
      << text();
  EXPECT_TRUE(fs::is_empty(installation_ / "Extensions"));
  server_->ask(R"({"agreed": ""})");
  EXPECT_EQ(adding.wait(), 0) << text();
  ASSERT_TRUE(eventually([&] { return isHere("letter"); })) << text();
  EXPECT_EQ(ask("docsource read '" + here("letter") + "'"), "words");
  ask("echo more >> '" + here("letter") + "' && docsource sync Work");
  EXPECT_NE(server_->ask("{}").find("PUT letter"), std::string::npos);
  const auto kept = ask("grep -rlsF '" + secret + "' '" + installation_.root() + "'");
  EXPECT_TRUE(kept.ends_with("/password\n") && std::count(kept.begin(), kept.end(), '\n') == 1)
      << kept;
  EXPECT_EQ(ask("stat -c %a '" + kept.substr(0, kept.size() - 1) + "'"), "600\n");
  EXPECT_EQ((text() + ask("docsource accounts --json")).find(secret), std::string::npos);
  EXPECT_EQ(daemon_->count(secret), 0U);
  ask("docsource remove Work");
  EXPECT_NE(shell("grep -rlsF '" + secret + "' '" + installation_.root() + "'").status, 0);
}

}  // namespace
}  // namespace qx::test
