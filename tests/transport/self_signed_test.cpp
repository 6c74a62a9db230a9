// The self-signed certificate maker and its check, called directly with a chosen time: when a
// made certificate stops being good enough to serve on (30 days before its year ends, and not
// before it starts), which names it must carry, and that a key and a certificate count only as
// a pair.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "server/vexora_server.h"

namespace {

constexpr int64_t kMade = 1800000000;  // 2027-01-15
constexpr int64_t kDay = 86400;
constexpr int64_t kMinLeft = 30 * kDay;

const char* const kAddresses[] = {"192.168.1.20", "10.0.0.5"};
const CertificateNames kNames{kAddresses, 2};

SelfSignedCertificate make(const CertificateNames& names = kNames) {
  SelfSignedCertificate made = {};
  char error[512] = "";
  EXPECT_TRUE(make_self_signed_certificate(names, kMade, &made, error, sizeof error)) << error;
  return made;
}

CertificateVerdict check(const std::string& pem, int64_t now,
                         const CertificateNames& names = kNames) {
  SelfSignedCertificate found = {};
  char error[512] = "";
  CertificateVerdict verdict = check_self_signed_certificate(pem.data(), pem.size(), names, now,
                                                             kMinLeft, &found, error, sizeof error);
  EXPECT_NE(verdict, CertificateVerdict::failed) << error;
  return verdict;
}

std::string pem_of(const SelfSignedCertificate& certificate) {
  return std::string(certificate.pem, static_cast<size_t>(certificate.pem_length));
}

TEST(SelfSignedCertificate, MadeAsAKeyAndACertificateWithItsFingerprint) {
  SelfSignedCertificate made = make();
  std::string pem = pem_of(made);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << pem;
  EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----\n"), std::string::npos) << pem;
  EXPECT_EQ(std::string(made.fingerprint).size(), 95u);

  SelfSignedCertificate found = {};
  char error[512] = "";
  EXPECT_EQ(check_self_signed_certificate(pem.data(), pem.size(), kNames, kMade, kMinLeft, &found,
                                          error, sizeof error),
            CertificateVerdict::usable);
  EXPECT_STREQ(found.fingerprint, made.fingerprint);
  // Each one is a new key and a new serial number.
  EXPECT_STRNE(make().fingerprint, made.fingerprint);
}

TEST(SelfSignedCertificate, ServesFromItsStartUntilThirtyDaysBeforeItsYearEnds) {
  std::string pem = pem_of(make());
  // It starts an hour before it was made and ends a year after that.
  const int64_t start = kMade - 3600;
  const int64_t last_day = start + 365 * kDay - kMinLeft;
  const struct {
    int64_t now;
    CertificateVerdict verdict;
  } cases[] = {
      {start - 1, CertificateVerdict::unusable},
      {start, CertificateVerdict::usable},
      {kMade + 200 * kDay, CertificateVerdict::usable},
      {last_day - 1, CertificateVerdict::usable},
      {last_day, CertificateVerdict::unusable},
      {kMade + 400 * kDay, CertificateVerdict::unusable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(pem, c.now), c.verdict) << c.now - kMade;
  }
}

TEST(SelfSignedCertificate, MustNameEveryCurrentAddress) {
  std::string pem = pem_of(make());
  const char* const fewer[] = {"10.0.0.5"};
  const char* const more[] = {"192.168.1.20", "10.0.0.5", "172.16.0.9"};
  EXPECT_EQ(check(pem, kMade, CertificateNames{fewer, 1}), CertificateVerdict::usable);
  EXPECT_EQ(check(pem, kMade, CertificateNames{nullptr, 0}), CertificateVerdict::usable);
  EXPECT_EQ(check(pem, kMade, CertificateNames{more, 3}), CertificateVerdict::unusable);
}

TEST(SelfSignedCertificate, AKeyAndACertificateCountOnlyAsAPair) {
  std::string first = pem_of(make());
  std::string second = pem_of(make());
  size_t first_split = first.find("-----BEGIN CERTIFICATE-----");
  size_t second_split = second.find("-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(check(first.substr(0, first_split) + second.substr(second_split), kMade),
            CertificateVerdict::unusable);
  // Either order of the two blocks is read.
  EXPECT_EQ(check(first.substr(first_split) + first.substr(0, first_split), kMade),
            CertificateVerdict::usable);
  EXPECT_EQ(check(first.substr(first_split), kMade), CertificateVerdict::unusable);
  EXPECT_EQ(check("", kMade), CertificateVerdict::unusable);
}

}  // namespace
