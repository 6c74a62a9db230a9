// The launcher with -cert=: a TLS port, https addresses in the report, and a port that gives
// plain HTTP no answer while it goes on serving TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/launcher/launcher_process.h"
#include "tests/support/test_support.h"

TEST(HttpsLauncher, CertificateGivesTlsPortAndHttpsAddresses) {
  TempDir dir;
  dir.write("site/hello.txt", "over tls");
  int status = 0;
  run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
              "-days 2 -subj /CN=localhost -keyout '" + dir.path + "/server-key.pem' -out '" +
                  dir.path + "/server.pem' 2>/dev/null",
              &status);
  ASSERT_EQ(status, 0);

  LauncherProcess launcher(
      {"-open=no", "-root=" + dir.path + "/site", "-cert=" + dir.path + "/server.pem"});
  ASSERT_TRUE(launcher.read_until(kReportEnd)) << launcher.output;
  EXPECT_EQ(launcher.output.find("http://"), std::string::npos) << launcher.output;
  EXPECT_NE(launcher.output.find("https://"), std::string::npos) << launcher.output;
  int port = launcher.port();
  ASSERT_GT(port, 0);

  EXPECT_EQ(http_exchange(port, "GET /hello.txt HTTP/1.1\r\n\r\n"), "");
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hello.txt";
  EXPECT_EQ(run_command("curl -s --insecure --noproxy '*' --max-time 20 " + url, &status),
            "over tls");
  EXPECT_EQ(status, 0);
}
