// Digest authentication without a network: MD5, the Authorization parameter parser, the
// response check (RFC 2617's own example), the password-file matching rules, and which password
// file guards a request (folder ".htpasswd", global_auth_file, protect_uri, put_delete_auth_file).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "server/access/access.h"
#include "server/http/http.h"
#include "tests/support/test_support.h"

namespace {

std::string md5_of(const std::string& text) {
  char out[33];
  md5_hex(out, text.c_str(), nullptr);
  return out;
}

TEST(Md5Hex, Rfc1321TestSuite) {
  EXPECT_EQ(md5_of(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_of("a"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(md5_of("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_of("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(md5_of("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
  EXPECT_EQ(md5_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            "d174ab98d277d9f5a5611c2c9f419d9f");
  EXPECT_EQ(md5_of("1234567890123456789012345678901234567890123456789012345678901234567890"
                   "1234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5Hex, PartsAreJoinedWithoutSeparators) {
  // Split across the 55/56/64-byte padding boundaries.
  const std::string text(130, 'q');
  for (size_t first : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 129u}) {
    std::string head = text.substr(0, first), tail = text.substr(first);
    char joined[33];
    md5_hex(joined, head.c_str(), "", tail.c_str(), nullptr);
    EXPECT_EQ(joined, md5_of(text)) << first;
  }
  char ha1[33];
  md5_hex(ha1, "Mufasa", ":", "testrealm@host.com", ":", "Circle Of Life", nullptr);
  EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
}

// RFC 2617, section 3.5.
const char kRfcHa1[] = "939e7578ed9e3c518a452acee763bce9";
const char kRfcNonce[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
const char kRfcResponse[] = "6629fae49393a05397450978507c4ef1";

TEST(CheckDigestResponse, Rfc2617Example) {
  auto check = [](const char* method, const char* uri, const char* qop, const char* response) {
    return check_digest_response(method, kRfcHa1, uri, kRfcNonce, "00000001", "0a4f113b", qop,
                                 response);
  };
  EXPECT_EQ(check("GET", "/dir/index.html", "auth", kRfcResponse), 1);
  EXPECT_EQ(check("GET", "/dir/index.html", "auth", "6629FAE49393A05397450978507C4EF1"), 1);
  EXPECT_EQ(check("HEAD", "/dir/index.html", "auth", kRfcResponse), 0);
  EXPECT_EQ(check("GET", "/dir/index.htm", "auth", kRfcResponse), 0);
  EXPECT_EQ(check("GET", "/dir/index.html", "auth", "6629fae49393a05397450978507c4ef"), 0);
  EXPECT_EQ(check("GET", "/dir/index.html", "auth", "6629fae49393a05397450978507c4ef10"), 0);
  EXPECT_EQ(check("GET", nullptr, "auth", kRfcResponse), 0);
  EXPECT_EQ(check("GET", "/dir/index.html", nullptr, kRfcResponse), 0);
  EXPECT_EQ(check("GET", "/dir/index.html", "auth", nullptr), 0);
  EXPECT_EQ(check_digest_response("GET", kRfcHa1, "/dir/index.html", kRfcNonce, "00000002",
                                  "0a4f113b", "auth", kRfcResponse),
            0);
}

const char kRfcHeader[] =
    "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", qop=auth, "
    "nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// A nonce the fixtures' servers made `age` seconds ago.
std::string server_nonce(int64_t age = 0) {
  return test_nonce(age);
}

int allowed(AuthVerdict verdict) {
  return verdict == AuthVerdict::allowed ? 1 : 0;
}

// A connection with a request built by hand, owning its texts.
struct RequestFixture {
  ServerContext server;
  Connection connection = {};
  std::string method = "GET", uri = "/dir/index.html", header_name = "Authorization";
  std::string header_value;

  RequestFixture() {
    use_test_nonce_key(&server);
    connection.server = &server;
    server.option_values[static_cast<int>(Opt::authentication_domain)] =
        const_cast<char*>("testrealm@host.com");
  }
  ~RequestFixture() { std::free(connection.request.auth_user); }
  void set_option(Opt which, const std::string& value) {
    options[static_cast<int>(which)] = value;
    server.option_values[static_cast<int>(which)] = options[static_cast<int>(which)].data();
  }
  Connection* with_header(const std::string& value) {
    header_value = value;
    RequestInfo& request = connection.request;
    request.method = method.data();
    request.uri = uri.data();
    request.header_count = 0;
    if (!value.empty()) {
      request.headers[0] = {header_name.data(), header_value.data()};
      request.header_count = 1;
    }
    return &connection;
  }
  std::string options[kOptionCount];
};

TEST(ReadDigestParams, ParsesTheRfcHeader) {
  RequestFixture fixture;
  char buffer[kAuthBufferSize];
  AuthHeader header;
  ASSERT_EQ(read_digest_params(fixture.with_header(kRfcHeader), buffer, &header), 1);
  EXPECT_STREQ(header.user, "Mufasa");
  EXPECT_STREQ(header.uri, "/dir/index.html");
  EXPECT_STREQ(header.nonce, kRfcNonce);
  EXPECT_STREQ(header.qop, "auth");
  EXPECT_STREQ(header.nc, "00000001");
  EXPECT_STREQ(header.cnonce, "0a4f113b");
  EXPECT_STREQ(header.response, kRfcResponse);
  EXPECT_STREQ(fixture.connection.request.auth_user, "Mufasa");
  EXPECT_NE(fixture.connection.request.auth_user, header.user);  // an owned copy
}

TEST(ReadDigestParams, Table) {
  struct Case {
    const char* value;
    int result;
    const char* user;
    const char* uri;
  };
  const Case cases[] = {
      {"digest username=\"u\", uri=\"/a\"", 1, "u", "/a"},  // scheme ignoring case
      {"DIGEST username=u,uri=/a", 1, "u", "/a"},           // unquoted, no blanks
      {"Digest username=\"we\\\"ird\", uri=\"/q\"", 1, "we\"ird", "/q"},
      {"Digest username=\"a\", username=\"b\"", 1, "b", nullptr},  // the later one wins
      {"Digest   username=\"u\" ,  uri=/x", 1, "u", "/x"},
      {"Digest username=\"\"", 1, "", nullptr},
      {"Digest UserName=\"u\", uri=\"/a\"", 0, nullptr, "/a"},  // names are case-sensitive
      {"Digest uri=\"/a\"", 0, nullptr, "/a"},
      {"Basic dTpw", 0, nullptr, nullptr},
      {"Digest", 0, nullptr, nullptr},
      {"Digestusername=u", 0, nullptr, nullptr},
      {"Digest =\"u\", username=u", 0, nullptr, nullptr},  // an empty name ends the list
      {"Digest username=\"unterminated", 1, "unterminated", nullptr},
  };
  for (const Case& c : cases) {
    RequestFixture fixture;
    char buffer[kAuthBufferSize];
    AuthHeader header;
    EXPECT_EQ(read_digest_params(fixture.with_header(c.value), buffer, &header), c.result)
        << c.value;
    if (c.user != nullptr) {
      EXPECT_STREQ(header.user, c.user) << c.value;
    }
    if (c.uri != nullptr) {
      EXPECT_STREQ(header.uri, c.uri) << c.value;
    } else {
      EXPECT_EQ(header.uri, nullptr) << c.value;
    }
    EXPECT_EQ(fixture.connection.request.auth_user != nullptr, c.result == 1) << c.value;
  }
}

TEST(ReadDigestParams, HeaderNameIgnoresCaseAndMissingHeaderIsNoUser) {
  RequestFixture fixture;
  fixture.header_name = "aUtHoRiZaTiOn";
  char buffer[kAuthBufferSize];
  AuthHeader header;
  EXPECT_EQ(read_digest_params(fixture.with_header(kRfcHeader), buffer, &header), 1);
  EXPECT_EQ(read_digest_params(fixture.with_header(""), buffer, &header), 0);
  EXPECT_EQ(header.user, nullptr);
}

TEST(ReadDigestParams, AnOverlongHeaderIsCutNotOverrun) {
  RequestFixture fixture;
  std::string value = "Digest username=\"u\", opaque=\"" + std::string(20000, 'o') + "\"";
  char buffer[kAuthBufferSize];
  AuthHeader header;
  EXPECT_EQ(read_digest_params(fixture.with_header(value), buffer, &header), 1);
  EXPECT_STREQ(header.user, "u");
}

// The Authorization value a client sends for `password`, computed as RFC 2617 says.
std::string digest_header(const std::string& user, const std::string& realm,
                          const std::string& password, const std::string& method,
                          const std::string& uri, const std::string& nonce = server_nonce()) {
  char ha1[33], ha2[33], response[33];
  md5_hex(ha1, user.c_str(), ":", realm.c_str(), ":", password.c_str(), nullptr);
  md5_hex(ha2, method.c_str(), ":", uri.c_str(), nullptr);
  md5_hex(response, ha1, ":", nonce.c_str(), ":00000001:c0ffee:auth:", ha2, nullptr);
  return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" +
         response + "\"";
}

std::string password_line(const std::string& user, const std::string& realm,
                          const std::string& password) {
  char ha1[33];
  md5_hex(ha1, user.c_str(), ":", realm.c_str(), ":", password.c_str(), nullptr);
  return user + ":" + realm + ":" + ha1 + "\n";
}

const char kRealm[] = "testrealm@host.com";

// authorize_with_file over the same text from disk and from hook memory.
int authorize_with_text(const std::string& text, const std::string& authorization,
                        bool from_memory) {
  RequestFixture fixture;
  Connection* connection = fixture.with_header(authorization);
  FileInfo file = {};
  TempDir dir;
  if (from_memory) {
    file.memory_data = text.data();
    file.size = static_cast<int64_t>(text.size());
    return allowed(authorize_with_file(connection, &file));
  }
  file.stream = std::fopen(dir.write("pw", text).c_str(), "r");
  int result = allowed(authorize_with_file(connection, &file));
  std::fclose(file.stream);
  return result;
}

TEST(AuthorizeWithFile, PasswordFileMatchingRules) {
  const std::string good =
      digest_header("Mufasa", kRealm, "Circle Of Life", "GET", "/dir/index.html");
  const std::string mufasa = password_line("Mufasa", kRealm, "Circle Of Life");
  struct Case {
    const char* what;
    std::string file;
    std::string authorization;
    int expected;
  };
  const Case cases[] = {
      {"right password", mufasa, good, 1},
      {"the RFC's own header: a nonce this server never made", mufasa, kRfcHeader, 0},
      {"wrong password", password_line("Mufasa", kRealm, "circle of life"), good, 0},
      {"unknown user", password_line("Simba", kRealm, "Circle Of Life"), good, 0},
      {"other realm skipped, right realm used later",
       password_line("Mufasa", "elsewhere", "x") + mufasa, good, 1},
      {"only other realm", password_line("Mufasa", "elsewhere", "Circle Of Life"), good, 0},
      {"the first line for user and realm decides", password_line("Mufasa", kRealm, "old") + mufasa,
       good, 0},
      {"lines without three fields are skipped", "# comment\n\nno-colons\nuser:only\n" + mufasa,
       good, 1},
      {"a long line does not hide the next one", std::string(600, '#') + "\n" + mufasa, good, 1},
      {"user compared exactly", password_line("mufasa", kRealm, "Circle Of Life"), good, 0},
      {"no header", mufasa, "", 0},
      {"no uri parameter", mufasa,
       "Digest username=\"Mufasa\", nonce=\"n\", qop=auth, nc=1, cnonce=\"c\", "
       "response=\"6629fae49393a05397450978507c4ef1\"",
       0},
      {"empty file", "", good, 0},
      {"last line without a line feed",
       password_line("a", kRealm, "b") + mufasa.substr(0, mufasa.size() - 1), good, 1},
      {"CRLF line ends", "x:y:z\r\n" + mufasa.substr(0, mufasa.size() - 1) + "\r\n", good, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(authorize_with_text(c.file, c.authorization, false), c.expected)
        << c.what << " (file)";
    EXPECT_EQ(authorize_with_text(c.file, c.authorization, true), c.expected)
        << c.what << " (memory)";
  }
}

TEST(AuthorizeWithFile, OnlyFreshNoncesOfThisServerForTheRequestsOwnTarget) {
  const std::string mufasa = password_line("Mufasa", kRealm, "Circle Of Life");
  auto verdict = [&](const std::string& uri, const std::string& nonce,
                     const std::string& password = "Circle Of Life") {
    RequestFixture fixture;
    FileInfo file = {};
    file.memory_data = mufasa.data();
    file.size = static_cast<int64_t>(mufasa.size());
    return authorize_with_file(
        fixture.with_header(digest_header("Mufasa", kRealm, password, "GET", uri, nonce)), &file);
  };
  const std::string fresh = server_nonce();
  EXPECT_EQ(verdict("/dir/index.html", fresh), AuthVerdict::allowed);
  EXPECT_EQ(verdict("/dir/index.html", server_nonce(299)), AuthVerdict::allowed);
  // A header computed for another target is refused, whatever its nonce.
  EXPECT_EQ(verdict("/unrelated/path.bin", fresh), AuthVerdict::refused);
  EXPECT_EQ(verdict("/dir/index.html?x", fresh), AuthVerdict::refused);
  // Nonces this server did not make.
  ServerContext other;
  char foreign[kNonceSize];
  make_nonce(&other, static_cast<int64_t>(std::time(nullptr)), foreign);
  for (std::string forged :
       {std::string("abc"), std::string("1000000000"), std::string(""), std::string(kRfcNonce),
        std::string(foreign), server_nonce(-60), fresh.substr(0, fresh.size() - 1), "1" + fresh,
        std::string(25, '9') + fresh.substr(fresh.size() - 32)}) {
    EXPECT_EQ(verdict("/dir/index.html", forged), AuthVerdict::refused) << forged;
  }
  // An expired nonce with the right password asks for a retry; with a wrong one it is refused.
  EXPECT_EQ(verdict("/dir/index.html", server_nonce(301)), AuthVerdict::stale);
  EXPECT_EQ(verdict("/dir/index.html", server_nonce(301), "wrong"), AuthVerdict::refused);
}

TEST(AuthorizeWithFile, TheTargetIsComparedAsTheClientWroteIt) {
  const std::string mufasa = password_line("Mufasa", kRealm, "Circle Of Life");
  RequestFixture fixture;
  fixture.uri = "/a b";  // decoded in place by dispatch
  FileInfo file = {};
  file.memory_data = mufasa.data();
  file.size = static_cast<int64_t>(mufasa.size());
  Connection* connection =
      fixture.with_header(digest_header("Mufasa", kRealm, "Circle Of Life", "GET", "/a%20b"));
  connection->request_target = "/a%20b";
  EXPECT_EQ(authorize_with_file(connection, &file), AuthVerdict::allowed);
  connection->request_target = "/a%20b?q=1";
  EXPECT_EQ(authorize_with_file(connection, &file), AuthVerdict::refused);
}

// Which password file guards a request, on real files.
class PasswordFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  RequestFixture fixture;
  const std::string password = password_line("Mufasa", kRealm, "Circle Of Life");

  void SetUp() override {
    dir.write("secret/.htpasswd", password);
    dir.write("secret/a.txt", "a");
    dir.write("open/b.txt", "b");
    dir.write("keys/pw.txt", password);
  }
  // authorize_request for `uri` mapped under the folder, with or without credentials.
  int authorize(const std::string& uri, bool with_credentials, const std::string& mapped = "") {
    fixture.uri = uri;
    fixture.with_header(with_credentials
                            ? digest_header("Mufasa", kRealm, "Circle Of Life", fixture.method, uri)
                            : "");
    std::string path = dir.path + (mapped.empty() ? uri : mapped);
    int result = allowed(authorize_request(&fixture.connection, path.c_str()));
    std::free(fixture.connection.request.auth_user);
    fixture.connection.request.auth_user = nullptr;
    return result;
  }
};

TEST_F(PasswordFileTest, TheFoldersOwnHtpasswdGuardsIt) {
  EXPECT_EQ(authorize("/open/b.txt", false), 1);
  EXPECT_EQ(authorize("/secret/a.txt", false), 0);
  EXPECT_EQ(authorize("/secret/a.txt", true), 1);
  EXPECT_EQ(authorize("/secret/", false), 0);
  EXPECT_EQ(authorize("/secret", false), 0);  // the folder itself
  EXPECT_EQ(authorize("/secret/missing.txt", false), 0);
  // Parent folders are not searched.
  dir.write("secret/deeper/c.txt", "c");
  EXPECT_EQ(authorize("/secret/deeper/c.txt", false), 1);
  // Every separator spelling of a guarded file finds the same password file.
  for (const char* spelling : {"/secret\\a.txt", "/secret//a.txt", "/secret/./a.txt",
                               "\\secret\\a.txt", "/secret\\\\a.txt"}) {
    EXPECT_EQ(authorize(spelling, false), 0) << spelling;
  }
}

TEST_F(PasswordFileTest, AnUnreadableHtpasswdRefuses) {
  dir.mkdir("odd/.htpasswd");  // there, but not a file that can be read
  dir.write("odd/x.txt", "x");
  EXPECT_EQ(authorize("/odd/x.txt", false), 0);
  EXPECT_EQ(authorize("/odd/x.txt", true), 0);
}

TEST_F(PasswordFileTest, GlobalAuthFileGuardsEverything) {
  fixture.set_option(Opt::global_auth_file, dir.path + "/keys/pw.txt");
  EXPECT_EQ(authorize("/open/b.txt", false), 0);
  EXPECT_EQ(authorize("/open/b.txt", true), 1);
  // The folder's own file is no longer consulted: the global one decides.
  dir.write("secret/.htpasswd", password_line("Other", kRealm, "pw"));
  EXPECT_EQ(authorize("/secret/a.txt", true), 1);
}

TEST_F(PasswordFileTest, AMissingGlobalAuthFileRefusesAndIsLogged) {
  fixture.set_option(Opt::global_auth_file, dir.path + "/keys/gone.txt");
  EXPECT_EQ(authorize("/open/b.txt", true), 0);
  EXPECT_EQ(std::string(last_error_message()),
            "fopen(" + dir.path + "/keys/gone.txt): No such file or directory");
}

TEST_F(PasswordFileTest, ProtectUriPrefixes) {
  fixture.set_option(Opt::protect_uri, "/nothing=/x,/private=" + dir.path + "/keys/pw.txt");
  EXPECT_EQ(authorize("/private/x.jpg", false, "/open/b.txt"), 0);
  EXPECT_EQ(authorize("/privateer.jpg", false, "/open/b.txt"), 0);  // a plain prefix
  EXPECT_EQ(authorize("/private/x.jpg", true, "/open/b.txt"), 1);
  EXPECT_EQ(authorize("/open/b.txt", false), 1);
  // Outside every prefix, the folder rules still apply.
  EXPECT_EQ(authorize("/secret/a.txt", false), 0);
}

TEST_F(PasswordFileTest, ProtectUriSeesEverySpellingOfItsPrefix) {
  fixture.set_option(Opt::protect_uri, "/private/=" + dir.path + "/keys/pw.txt");
  for (const char* spelling : {"/private/x.jpg", "/private\\x.jpg", "/private//x.jpg",
                               "/private/./x.jpg", "\\private\\x.jpg", "/./private/x.jpg"}) {
    EXPECT_EQ(authorize(spelling, false, "/open/b.txt"), 0) << spelling;
  }
  EXPECT_EQ(authorize("/privatex.jpg", false, "/open/b.txt"), 1);
}

TEST_F(PasswordFileTest, OnlyTheFirstMatchingProtectUriItemCounts) {
  fixture.set_option(Opt::protect_uri,
                     "/a=" + dir.path + "/keys/pw.txt,/a/b=" + dir.path + "/keys/none.txt");
  EXPECT_EQ(authorize("/a/b/c", true, "/open/b.txt"), 1);
}

TEST_F(PasswordFileTest, AMissingProtectUriFileRefusesAndIsLogged) {
  fixture.set_option(Opt::protect_uri, "/private=" + dir.path + "/keys/gone.txt");
  EXPECT_EQ(authorize("/private/x.jpg", true, "/open/b.txt"), 0);
  EXPECT_EQ(std::string(last_error_message()),
            "Can't open " + dir.path + "/keys/gone.txt: No such file or directory");
  EXPECT_EQ(authorize("/public/x.jpg", false, "/open/b.txt"), 1);
}

TEST_F(PasswordFileTest, OpenPasswordFileFindsTheFoldersFile) {
  FileInfo info = {};
  open_password_file(&fixture.connection, (dir.path + "/secret/a.txt").c_str(), &info);
  ASSERT_NE(info.stream, nullptr);
  std::fclose(info.stream);
  info = {};
  open_password_file(&fixture.connection, (dir.path + "/secret").c_str(), &info);
  ASSERT_NE(info.stream, nullptr);
  std::fclose(info.stream);
  info = {};
  open_password_file(&fixture.connection, (dir.path + "/open/b.txt").c_str(), &info);
  EXPECT_EQ(info.stream, nullptr);
  EXPECT_EQ(info.memory_data, nullptr);
}

TEST_F(PasswordFileTest, WriteRequestsNeedThePutDeleteFile) {
  fixture.method = "PUT";
  fixture.uri = "/open/new.txt";
  const std::string good = digest_header("Mufasa", kRealm, "Circle Of Life", "PUT", fixture.uri);
  EXPECT_EQ(allowed(authorize_write_request(fixture.with_header(good))), 0);  // not configured

  fixture.set_option(Opt::put_delete_auth_file, dir.path + "/keys/pw.txt");
  EXPECT_EQ(allowed(authorize_write_request(fixture.with_header(good))), 1);
  EXPECT_EQ(allowed(authorize_write_request(fixture.with_header(""))), 0);
  EXPECT_EQ(allowed(authorize_write_request(
                fixture.with_header(digest_header("Mufasa", kRealm, "wrong", "PUT", fixture.uri)))),
            0);

  fixture.set_option(Opt::put_delete_auth_file, dir.path + "/keys/gone.txt");
  EXPECT_EQ(allowed(authorize_write_request(fixture.with_header(good))), 0);
}

}  // namespace
