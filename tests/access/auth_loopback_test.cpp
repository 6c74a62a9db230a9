// Digest authentication through a real server on a loopback port: the 401 challenge, folders
// guarded by their ".htpasswd", global_auth_file, protect_uri, password files that cannot be
// opened, every spelling of a guarded path, curl's own Digest client, and the write methods.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "server/access/access.h"
#include "tests/support/test_support.h"

namespace {

const char kRealm[] = "testrealm@host.com";
const char kUser[] = "Mufasa";
const char kPassword[] = "Circle Of Life";

std::string password_line(const std::string& user, const std::string& realm,
                          const std::string& password) {
  char ha1[33];
  md5_hex(ha1, user.c_str(), ":", realm.c_str(), ":", password.c_str(), nullptr);
  return user + ":" + realm + ":" + ha1 + "\n";
}

// The Authorization header line a Digest client sends for this request.
std::string authorization(const std::string& method, const std::string& uri,
                          const std::string& user = kUser, const std::string& password = kPassword,
                          const std::string& realm = kRealm) {
  char ha1[33], ha2[33], response[33];
  md5_hex(ha1, user.c_str(), ":", realm.c_str(), ":", password.c_str(), nullptr);
  md5_hex(ha2, method.c_str(), ":", uri.c_str(), nullptr);
  const std::string nonce = test_nonce();
  md5_hex(response, ha1, ":", nonce.c_str(), ":00000001:abcdef:auth:", ha2, nullptr);
  return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" +
         nonce + "\", uri=\"" + uri + "\", qop=auth, nc=00000001, cnonce=\"abcdef\", " +
         "response=\"" + response + "\"\r\n";
}

HttpResponse request(int port, const std::string& method, const std::string& target,
                     const std::string& headers = "", const std::string& body = "") {
  std::string text =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (!body.empty() || method == "PUT") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return parse_response(http_exchange(port, text + "\r\n" + body));
}

HttpResponse get(int port, const std::string& target, bool with_credentials) {
  return request(port, "GET", target, with_credentials ? authorization("GET", target) : "");
}

bool is_challenge(const HttpResponse& response) {
  return response.status == 401 && response.header("Content-Length") == "0" &&
         response.header("WWW-Authenticate").rfind("Digest ", 0) == 0;
}

// A served folder with a guarded subfolder, an open file, and password files kept outside it.
class AuthServerTest : public ::testing::Test {
 protected:
  TempDir root;
  TempDir keys;
  std::string keys_file;
  std::string error_log;

  void SetUp() override {
    root.write("open.txt", "open");
    root.write("secret/a.txt", "secret a");
    root.write("secret/.htpasswd", password_line(kUser, kRealm, kPassword));
    root.write("private/x.jpg", "jpeg");
    keys_file = keys.write("pw.txt", password_line(kUser, kRealm, kPassword));
    error_log = keys.path + "/error.log";
  }
  OptionList options(OptionList extra = {}) const {
    OptionList all = {{"document_root", root.path},
                      {"authentication_domain", kRealm},
                      {"error_log_file", error_log}};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

TEST_F(AuthServerTest, TheChallengeText) {
  TestServer server(options());
  ASSERT_NE(server.context, nullptr) << server.error;
  const std::string raw = http_exchange(
      server.port, "GET /secret/a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      raw, match,
      std::regex("HTTP/1\\.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n"
                 "WWW-Authenticate: Digest qop=\"auth\", realm=\"testrealm@host\\.com\", "
                 "nonce=\"([0-9]+)([0-9a-f]{32})\"\r\n\r\n")))
      << raw;
  // The nonce begins with the server's clock in seconds, and the server accepts it back.
  const double made = std::strtod(match[1].str().c_str(), nullptr);
  EXPECT_LT(std::abs(made - static_cast<double>(std::time(nullptr))), 5.0);
  EXPECT_EQ(check_nonce(server.context, (match[1].str() + match[2].str()).c_str(),
                        static_cast<int64_t>(std::time(nullptr))),
            NonceState::fresh);
}

TEST_F(AuthServerTest, FolderHtpasswdGuardsTheFolder) {
  TestServer server(options());
  ASSERT_NE(server.context, nullptr) << server.error;
  EXPECT_EQ(get(server.port, "/open.txt", false).body, "open");
  EXPECT_TRUE(is_challenge(get(server.port, "/secret/a.txt", false)));
  EXPECT_TRUE(is_challenge(get(server.port, "/secret/", false)));
  EXPECT_TRUE(is_challenge(get(server.port, "/secret/missing.txt", false)));

  HttpResponse allowed = get(server.port, "/secret/a.txt", true);
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.body, "secret a");
  // The password file itself is never served, not even to its own users.
  EXPECT_EQ(get(server.port, "/secret/.htpasswd", true).status, 404);
}

TEST_F(AuthServerTest, RefusedCredentials) {
  TestServer server(options());
  ASSERT_NE(server.context, nullptr) << server.error;
  const std::string uri = "/secret/a.txt";
  std::string right = authorization("GET", uri);
  std::string upper = right;
  size_t response = upper.find("response=\"") + 10;
  for (size_t i = response; i < response + 32; ++i) upper[i] = static_cast<char>(toupper(upper[i]));
  EXPECT_EQ(request(server.port, "GET", uri, upper).status, 200);

  struct Case {
    const char* what;
    std::string header;
  };
  const Case cases[] = {
      {"wrong password", authorization("GET", uri, kUser, "circle of life")},
      {"unknown user", authorization("GET", uri, "Simba", kPassword)},
      {"another realm", authorization("GET", uri, kUser, kPassword, "other.realm")},
      {"another method", authorization("HEAD", uri)},
      {"Basic scheme", "Authorization: Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl\r\n"},
      {"bare scheme", "Authorization: Digest\r\n"},
      {"no response", "Authorization: Digest username=\"Mufasa\", uri=\"/secret/a.txt\"\r\n"},
      {"short response",
       right.substr(0, right.find("response=\"") + 10) + std::string(31, 'a') + "\"\r\n"},
      {"misspelt username", std::regex_replace(right, std::regex("username="), "Username=")},
      {"unterminated quote", "Authorization: Digest username=\"Mufasa, uri=\"/x\r\n"},
      {"garbage", "Authorization: Digest ,,,===\"\"\\\\\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(is_challenge(request(server.port, "GET", uri, c.header))) << c.what;
  }
}

TEST_F(AuthServerTest, GlobalAuthFile) {
  TestServer server(options({{"global_auth_file", keys_file}}));
  ASSERT_NE(server.context, nullptr) << server.error;
  EXPECT_TRUE(is_challenge(get(server.port, "/open.txt", false)));
  EXPECT_EQ(get(server.port, "/open.txt", true).body, "open");

  // The file goes away while the server runs: everything is refused, and each refusal logged.
  std::remove(keys_file.c_str());
  EXPECT_TRUE(is_challenge(get(server.port, "/open.txt", true)));
  EXPECT_NE(read_file(error_log).find("fopen(" + keys_file + "): No such file or directory"),
            std::string::npos)
      << read_file(error_log);
}

TEST_F(AuthServerTest, ProtectUri) {
  TestServer server(options({{"protect_uri", "/private=" + keys_file}}));
  ASSERT_NE(server.context, nullptr) << server.error;
  EXPECT_TRUE(is_challenge(get(server.port, "/private/x.jpg", false)));
  EXPECT_TRUE(is_challenge(get(server.port, "/privateer.jpg", false)));  // a plain prefix
  EXPECT_EQ(get(server.port, "/private/x.jpg", true).body, "jpeg");
  EXPECT_EQ(get(server.port, "/open.txt", false).body, "open");
}

TEST_F(AuthServerTest, AProtectUriFileThatCannotBeOpenedRefuses) {
  const std::string gone = keys.path + "/gone.txt";
  TestServer server(options({{"protect_uri", "/private=" + gone}}));
  ASSERT_NE(server.context, nullptr) << server.error;
  EXPECT_TRUE(is_challenge(get(server.port, "/private/x.jpg", true)));
  EXPECT_NE(read_file(error_log).find("Can't open " + gone + ": No such file or directory"),
            std::string::npos)
      << read_file(error_log);
  EXPECT_EQ(get(server.port, "/open.txt", false).body, "open");
}

TEST_F(AuthServerTest, EverySpellingOfAGuardedPathIsChallenged) {
  TestServer server(options({{"protect_uri", "/private/=" + keys_file}}));
  ASSERT_NE(server.context, nullptr) << server.error;
  for (const char* target : {"/secret/a.txt",     "/secret\\a.txt",     "/secret%5ca.txt",
                             "/secret%5Ca.txt",   "/secret/./a.txt",    "/secret/%2e/a.txt",
                             "/secret/%2E/a.txt", "//secret//a.txt",    "/secret\\\\a.txt",
                             "/%73ecret/a.txt",   "/secret/.%2e/a.txt", "/./secret/a.txt",
                             "/secret/",          "/secret\\",          "/secret",
                             "/private/x.jpg",    "/private\\x.jpg",    "/private%5cx.jpg",
                             "/private/./x.jpg",  "/private/%2e/x.jpg", "//private//x.jpg",
                             "/./private/x.jpg"}) {
    HttpResponse response = get(server.port, target, false);
    EXPECT_TRUE(is_challenge(response)) << target << " -> " << response.status_line;
  }
}

TEST_F(AuthServerTest, CurlDigestClient) {
  TestServer server(options());
  ASSERT_NE(server.context, nullptr) << server.error;
  auto curl = [&](const std::string& credentials, const std::string& target) {
    int status = 0;
    std::string code = run_command(
        "curl -s --max-time 20 -o /dev/null -w '%{http_code}' --digest -u '" + credentials +
            "' 'http://127.0.0.1:" + std::to_string(server.port) + target + "'",
        &status);
    EXPECT_EQ(status, 0) << target;
    return code;
  };
  EXPECT_EQ(curl("Mufasa:Circle Of Life", "/secret/a.txt"), "200");
  EXPECT_EQ(curl("Mufasa:Circle Of Life", "/secret/a.txt?query=1"), "200");
  EXPECT_EQ(curl("Mufasa:wrong", "/secret/a.txt"), "401");
  EXPECT_EQ(curl("Simba:Circle Of Life", "/secret/a.txt"), "401");
  EXPECT_EQ(curl("Mufasa:Circle Of Life", "/open.txt"), "200");
}

// A header seen on the network is worth nothing elsewhere: not for another path or method,
// not with a nonce the server never made, not once its nonce has expired.
TEST_F(AuthServerTest, CapturedHeadersCannotBeReplayed) {
  root.write("r.txt", "keep me");
  TestServer server(options({{"put_delete_auth_file", keys_file}}));
  ASSERT_NE(server.context, nullptr) << server.error;
  const std::string captured = authorization("PUT", "/unrelated/path.bin");
  EXPECT_TRUE(is_challenge(request(server.port, "DELETE", "/r.txt", captured)));
  EXPECT_TRUE(is_challenge(request(server.port, "PUT", "/r.txt", captured, "overwritten")));
  EXPECT_EQ(root.read("r.txt"), "keep me");
  // The same request with a forged nonce.
  std::string forged = authorization("DELETE", "/r.txt");
  size_t at = forged.find("nonce=\"") + 7;
  forged.replace(at, forged.find('"', at) - at, "1000000000");
  EXPECT_TRUE(is_challenge(request(server.port, "DELETE", "/r.txt", forged)));
  EXPECT_TRUE(root.exists("r.txt"));
}

// An expired nonce with the right password gets a challenge that says stale=true, and curl
// answers it with the new nonce without failing the transfer.
TEST_F(AuthServerTest, ExpiredNoncesAskForARetry) {
  TestServer server(options({{"access_log_file", keys.path + "/access.log"}}));
  ASSERT_NE(server.context, nullptr) << server.error;
  const std::string uri = "/secret/a.txt";
  char ha1[33], ha2[33], response[33];
  md5_hex(ha1, kUser, ":", kRealm, ":", kPassword, nullptr);
  md5_hex(ha2, "GET:", uri.c_str(), nullptr);
  const std::string old_nonce = test_nonce(400);
  md5_hex(response, ha1, ":", old_nonce.c_str(), ":00000001:abcdef:auth:", ha2, nullptr);
  HttpResponse stale = request(
      server.port, "GET", uri,
      "Authorization: Digest username=\"" + std::string(kUser) + "\", realm=\"" + kRealm +
          "\", nonce=\"" + old_nonce + "\", uri=\"" + uri +
          "\", qop=auth, nc=00000001, cnonce=\"abcdef\", response=\"" + response + "\"\r\n");
  EXPECT_TRUE(is_challenge(stale));
  const std::string challenge = stale.header("WWW-Authenticate");
  EXPECT_EQ(challenge.substr(challenge.size() - 12), ", stale=true") << challenge;
  // A wrong password with the same old nonce is a plain refusal.
  EXPECT_EQ(get(server.port, uri, false).header("WWW-Authenticate").find("stale"),
            std::string::npos);

  // curl reuses its nonce for the second transfer, two seconds later; by then it has expired.
  server.context->nonce_lifetime_s = 1;
  std::string url = "'http://127.0.0.1:" + std::to_string(server.port) + uri + "'";
  std::string codes = run_command(
      "curl -s --max-time 20 -o /dev/null -o /dev/null -w '%{http_code} ' "
      "--rate 30/m --digest -u '" +
      std::string(kUser) + ":" + kPassword + "' " + url + " " + url);
  EXPECT_EQ(codes, "200 200 ");
  server.stop();
  std::string log = read_file(keys.path + "/access.log");
  size_t retries = 0;
  for (size_t p = log.find("\" 401 "); p != std::string::npos; p = log.find("\" 401 ", p + 1)) {
    ++retries;
  }
  // The two requests above, curl's first request without credentials and its stale one.
  EXPECT_EQ(retries, 4u) << log;
}

TEST_F(AuthServerTest, WriteMethodsNeedThePutDeleteFile) {
  {
    TestServer server(options());
    ASSERT_NE(server.context, nullptr) << server.error;
    EXPECT_TRUE(is_challenge(
        request(server.port, "PUT", "/new.txt", authorization("PUT", "/new.txt"), "data")));
    EXPECT_TRUE(is_challenge(
        request(server.port, "DELETE", "/open.txt", authorization("DELETE", "/open.txt"))));
    EXPECT_TRUE(root.exists("open.txt"));
  }
  TestServer server(options({{"put_delete_auth_file", keys_file}}));
  ASSERT_NE(server.context, nullptr) << server.error;
  EXPECT_TRUE(is_challenge(request(server.port, "DELETE", "/open.txt",
                                   authorization("DELETE", "/open.txt", kUser, "wrong"))));
  EXPECT_TRUE(root.exists("open.txt"));
  EXPECT_EQ(
      request(server.port, "DELETE", "/open.txt", authorization("DELETE", "/open.txt")).status,
      200);
  EXPECT_FALSE(root.exists("open.txt"));
}

}  // namespace
