// The launcher with -cert=auto, as a user meets it: a certificate made at the first start that
// curl trusts through --cacert alone, its names and validity as openssl reads them, the same
// certificate at the next start, a cache file that must not be trusted replaced, a cache folder
// that cannot be written, and missing OpenSSL libraries. Every test keeps the cache folder
// (XDG_CACHE_HOME) and the temporary folder (TMPDIR) inside its own TempDir.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/launcher.h"
#include "tests/launcher/launcher_process.h"
#include "tests/support/test_support.h"

namespace {

using Arguments = std::vector<std::string>;

constexpr const char* kMadeLine =
    "HTTPS certificate (self-signed, made now and kept for later starts):\n";
constexpr const char* kReusedLine =
    "HTTPS certificate (self-signed, kept from an earlier start):\n";

// The text after `label` up to the end of its line, or "".
std::string line_after(const std::string& output, const std::string& label) {
  size_t start = output.find(label);
  if (start == std::string::npos) return "";
  start += label.size();
  return output.substr(start, output.find('\n', start) - start);
}

// What the report says of the certificate.
struct ReportedCertificate {
  std::string heading;  // the line that says where it comes from
  std::string path;
  std::string fingerprint;
};

ReportedCertificate reported_certificate(const std::string& output) {
  ReportedCertificate reported;
  size_t heading = output.find("HTTPS certificate (");
  if (heading == std::string::npos) return reported;
  size_t end = output.find('\n', heading) + 1;
  reported.heading = output.substr(heading, end - heading);
  reported.path = line_after(output.substr(end), "  ");
  reported.fingerprint = line_after(output, "  SHA-256 fingerprint: ");
  return reported;
}

std::string shell_quoted(const std::string& text) {
  return "'" + text + "'";
}

// The SHA-256 fingerprint openssl reads from the file's certificate, "" when it reads none.
std::string openssl_fingerprint(const std::string& path) {
  std::string output = run_command("openssl x509 -noout -fingerprint -sha256 -in " +
                                   shell_quoted(path) + " 2>/dev/null");
  return line_after(output, "Fingerprint=");
}

int file_mode(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// curl trusting only the given certificate; the body it fetched, "" when it refused.
std::string fetch_verified(const std::string& certificate, int port, const std::string& host) {
  std::string origin = "https://" + host + ":" + std::to_string(port);
  return run_command("curl -s --noproxy '*' --max-time 20 --cacert " + shell_quoted(certificate) +
                     " --resolve " + host + ":" + std::to_string(port) + ":127.0.0.1 " + origin +
                     "/hello.txt");
}

// The computer's network addresses, which every certificate of ours must name.
std::vector<std::string> network_addresses() {
  enumerate_interfaces();
  return std::vector<std::string>(interface_list, interface_list + interface_count);
}

class AutoCertificate : public ::testing::Test {
 protected:
  TempDir dir;
  std::string site;
  std::string cache_file;

  // The variables the launchers of a test see, as they were before it.
  struct SavedVariable {
    const char* name;
    bool was_set;
    std::string value;
  };
  std::vector<SavedVariable> saved;

  void SetUp() override {
    for (const char* name : {"XDG_CACHE_HOME", "TMPDIR", "VEXORA_LIBSSL", "VEXORA_LIBCRYPTO"}) {
      const char* value = std::getenv(name);
      saved.push_back({name, value != nullptr, value != nullptr ? value : ""});
    }
    site = dir.mkdir("site");
    dir.write("site/hello.txt", "over verified tls");
    dir.mkdir("tmp");
    setenv("XDG_CACHE_HOME", (dir.path + "/cache").c_str(), 1);
    setenv("TMPDIR", (dir.path + "/tmp").c_str(), 1);
    unsetenv("VEXORA_LIBSSL");
    unsetenv("VEXORA_LIBCRYPTO");
    cache_file = dir.path + "/cache/vexora-server/certificate.pem";
  }

  void TearDown() override {
    for (const SavedVariable& variable : saved) {
      if (variable.was_set) {
        setenv(variable.name, variable.value.c_str(), 1);
      } else {
        unsetenv(variable.name);
      }
    }
  }

  // Runs the launcher with -cert=auto until its report is complete; the report's certificate.
  ReportedCertificate start(LauncherProcess* launcher) {
    EXPECT_TRUE(launcher->read_until(kReportEnd)) << launcher->output;
    return reported_certificate(launcher->output);
  }

  Arguments arguments() const { return {"-open=no", "-root=" + site, "-cert=auto"}; }
};

TEST_F(AutoCertificate, FirstStartMakesATrustedCertificateAndTheNextReusesIt) {
  std::string fingerprint;
  {
    LauncherProcess launcher(arguments());
    ReportedCertificate reported = start(&launcher);
    EXPECT_EQ(reported.heading, kMadeLine) << launcher.output;
    EXPECT_EQ(reported.path, cache_file);
    fingerprint = reported.fingerprint;
    EXPECT_EQ(fingerprint, openssl_fingerprint(cache_file));
    EXPECT_EQ(fingerprint.size(), 95u);
    // Under the address block, before the last line.
    EXPECT_LT(launcher.output.find("://"), launcher.output.find(kMadeLine));
    EXPECT_NE(launcher.output.find("https://"), std::string::npos);
    EXPECT_EQ(file_mode(cache_file), 0600);
    EXPECT_EQ(file_mode(dir.path + "/cache/vexora-server"), 0700);

    // No -k: the certificate alone makes curl trust the server, under each of its names.
    int port = launcher.port();
    EXPECT_EQ(fetch_verified(cache_file, port, "127.0.0.1"), "over verified tls");
    EXPECT_EQ(fetch_verified(cache_file, port, "localhost"), "over verified tls");
  }

  std::string text = run_command("openssl x509 -noout -text -in " + shell_quoted(cache_file));
  for (const char* expected :
       {"Version: 3 (0x2)", "NIST CURVE: P-256", "ecdsa-with-SHA256", "CA:FALSE",
        "TLS Web Server Authentication", "DNS:localhost", "IP Address:127.0.0.1"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  for (const std::string& address : network_addresses()) {
    EXPECT_NE(text.find("IP Address:" + address), std::string::npos) << address << "\n" << text;
  }
  // Valid one year: still in 364 days, no longer in 366.
  int status = -1;
  run_command("openssl x509 -noout -checkend 31449600 -in " + shell_quoted(cache_file), &status);
  EXPECT_EQ(status, 0);
  run_command("openssl x509 -noout -checkend 31622400 -in " + shell_quoted(cache_file), &status);
  EXPECT_EQ(status, 1);

  std::string made = dir.read("cache/vexora-server/certificate.pem");
  LauncherProcess again(arguments());
  ReportedCertificate reported = start(&again);
  EXPECT_EQ(reported.heading, kReusedLine) << again.output;
  EXPECT_EQ(reported.fingerprint, fingerprint);
  EXPECT_EQ(dir.read("cache/vexora-server/certificate.pem"), made);
  EXPECT_EQ(fetch_verified(cache_file, again.port(), "127.0.0.1"), "over verified tls");
}

// A cache file openssl made: a key and a certificate for `subject` with `names`, valid `days`.
std::string openssl_certificate(const TempDir& dir, const std::string& subject,
                                const std::string& names, int days) {
  std::string key = dir.path + "/other-key.pem";
  std::string certificate = dir.path + "/other.pem";
  int status = -1;
  run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days " +
                  std::to_string(days) + " -subj " + shell_quoted(subject) + " -addext " +
                  shell_quoted("subjectAltName=" + names) + " -keyout " + shell_quoted(key) +
                  " -out " + shell_quoted(certificate) + " 2>/dev/null",
              &status);
  EXPECT_EQ(status, 0);
  return read_file(key) + read_file(certificate);
}

// Every name a certificate of ours carries on this computer, in openssl's notation, but
// `left_out`.
std::string all_names(const std::string& left_out = "") {
  std::vector<std::string> names = {"DNS:localhost", "IP:127.0.0.1"};
  for (const std::string& address : network_addresses()) names.push_back("IP:" + address);
  std::string list;
  for (const std::string& name : names) {
    if (name == left_out) continue;
    list += (list.empty() ? "" : ",") + name;
  }
  return list;
}

TEST_F(AutoCertificate, ACacheFileThatCannotBeTrustedIsReplaced) {
  const std::string ours = "/O=vexora Varuzod Azuzov/CN=localhost";
  // Made by the launcher itself in a first start, to be spoiled below.
  std::string own;
  {
    LauncherProcess first(arguments());
    start(&first);
    own = dir.read("cache/vexora-server/certificate.pem");
  }
  ASSERT_FALSE(own.empty());
  std::string key_only = own.substr(0, own.find("-----BEGIN CERTIFICATE-----"));
  std::string other_key = openssl_certificate(dir, ours, all_names(), 100);
  other_key = other_key.substr(0, other_key.find("-----BEGIN CERTIFICATE-----"));

  struct Case {
    const char* what;
    std::string content;
    int mode;
    bool reused;
  };
  const Case cases[] = {
      {"the launcher's own, untouched", own, 0600, true},
      {"garbage", "not a certificate\n", 0600, false},
      {"empty", "", 0600, false},
      {"cut short", own.substr(0, own.size() - 100), 0600, false},
      {"the key alone", key_only, 0600, false},
      {"another key with our certificate", other_key + own.substr(key_only.size()), 0600, false},
      {"readable by others", own, 0644, false},
      {"of another maker", openssl_certificate(dir, "/O=Elsewhere/CN=localhost", all_names(), 100),
       0600, false},
      {"ours in form, valid 100 days", openssl_certificate(dir, ours, all_names(), 100), 0600,
       true},
      {"ours in form, valid 20 days", openssl_certificate(dir, ours, all_names(), 20), 0600, false},
      {"ours in form, without 127.0.0.1",
       openssl_certificate(dir, ours, all_names("IP:127.0.0.1"), 100), 0600, false},
      {"ours in form, without localhost",
       openssl_certificate(dir, ours, all_names("DNS:localhost"), 100), 0600, false},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A certificate made before this computer had its current address.
  if (!network_addresses().empty()) {
    all.push_back({"ours in form, without the network address",
                   openssl_certificate(dir, ours, all_names("IP:" + network_addresses()[0]), 100),
                   0600, false});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.what);
    dir.write("cache/vexora-server/certificate.pem", c.content);
    chmod(cache_file.c_str(), static_cast<mode_t>(c.mode));

    LauncherProcess launcher(arguments());
    ReportedCertificate reported = start(&launcher);
    EXPECT_EQ(reported.heading, c.reused ? kReusedLine : kMadeLine) << launcher.output;
    EXPECT_EQ(reported.path, cache_file);
    EXPECT_EQ(reported.fingerprint, openssl_fingerprint(cache_file));
    EXPECT_EQ(dir.read("cache/vexora-server/certificate.pem") == c.content, c.reused);
    EXPECT_EQ(file_mode(cache_file), c.reused ? c.mode : 0600);
    EXPECT_EQ(fetch_verified(cache_file, launcher.port(), "127.0.0.1"), "over verified tls");
  }
}

TEST_F(AutoCertificate, ACacheFolderThatCannotBeWrittenServesFromAPrivateTemporaryFile) {
  // A file where the cache folder would be made: no folder can be made in it, root or not.
  dir.write("not-a-folder", "");
  setenv("XDG_CACHE_HOME", (dir.path + "/not-a-folder").c_str(), 1);

  LauncherProcess launcher(arguments());
  ReportedCertificate reported = start(&launcher);
  EXPECT_EQ(reported.heading,
            "HTTPS certificate (self-signed, for this run only; cannot keep it in " + dir.path +
                "/not-a-folder/vexora-server: Not a directory):\n")
      << launcher.output;
  EXPECT_EQ(reported.path.rfind(dir.path + "/tmp/", 0), 0u) << reported.path;
  EXPECT_EQ(reported.fingerprint, openssl_fingerprint(reported.path));
  EXPECT_EQ(file_mode(reported.path), 0600);
  EXPECT_EQ(file_mode(reported.path.substr(0, reported.path.rfind('/'))), 0700);
  EXPECT_EQ(fetch_verified(reported.path, launcher.port(), "127.0.0.1"), "over verified tls");
}

TEST_F(AutoCertificate, WithoutTheCryptoLibraryStartFailsAsWithACertificateFile) {
  std::string missing = dir.path + "/missing/libcrypto.so.3";
  setenv("VEXORA_LIBCRYPTO", missing.c_str(), 1);
  std::string certificate = dir.write("server.pem", "");
  for (const std::string& cert : {std::string("auto"), certificate}) {
    SCOPED_TRACE(cert);
    LauncherProcess launcher({"-open=no", "-root=" + site, "-cert=" + cert});
    EXPECT_EQ(launcher.wait_for_exit(), 1);
    EXPECT_EQ(launcher.output, "ERROR: cannot load " + missing + "\n");

    LauncherProcess quiet({"-open=no", "-q", "-root=" + site, "-cert=" + cert});
    EXPECT_EQ(quiet.wait_for_exit(), 1);
    EXPECT_EQ(quiet.output, "");
  }
  EXPECT_FALSE(dir.exists("cache"));
}

}  // namespace
