/*
 * Tests CertX509 against certificates that CertMaker creates in a per-test temporary directory,
 * with log output captured by LogCapture so that error and debug lines can be checked.
 * Fingerprints and written PEM files are cross-checked with the openssl command-line tool through
 * OpensslFingerprint. The tests cover ownership of copies and views, comparisons and key equality,
 * PEM reading failures, raw name entries, the text form, logging by debug level, and the
 * whole-file write with its failure paths.
 */
#include "common/transport/cert_x509.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/algorithm/string.hpp>

#include "common/transport/testing/cert_maker.h"
#include "common/utils/posix/shell_command.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;
using testing_util::CertMaker;
using testing_util::LogCapture;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

namespace {

class CertX509Test : public ::testing::Test {
 protected:
  LogCapture log_;
  TempDir dir_;
  // Declared after dir_, so it is constructed with the directory path already set.
  CertMaker certs_{dir_.path()};
};

// openssl prints a label, "=" and colon-separated hex; trimming removes the line feed, and only
// the part after "=" is kept.
std::string OpensslFingerprint(const std::string& path, const char* digest) {
  std::string out = Miscutil::RunCommandCaptureOutput(std::string("openssl x509 -noout -fingerprint -") +
                                                      digest + " -in '" + path + "'");
  boost::trim(out);
  return out.substr(out.find('=') + 1);
}

}  // namespace

TEST_F(CertX509Test, ValidityAndOwnedCopies) {
  CertX509 empty;
  // Clears earlier errors, so the later peek sees only what IsValid leaves behind.
  ERR_clear_error();
  EXPECT_FALSE(empty.IsValid());
  // The probe leaves no error behind for the next TLS handshake of the thread to report as its own.
  EXPECT_EQ(0u, ERR_peek_error());
  EXPECT_FALSE(CertX509::View(nullptr).IsValid());

  CertX509 copy;
  {
    CertX509 read = CertX509::ReadPEM(certs_.SelfSigned("self", "k1", "Dravik Halvex Kelvane"));
    ASSERT_TRUE(read.IsValid());
    copy.Assign(read);
    // Assign duplicates the certificate, so the pointers differ while Equals still holds.
    EXPECT_NE(read.Get(), copy.Get());
    // A view of the copy's certificate frees nothing when it goes (a double free would show under ASan).
    CertX509 view = CertX509::View(copy.Get());
    EXPECT_FALSE(view.IsOwned());
    EXPECT_TRUE(view.Equals(read));
  }
  EXPECT_TRUE(copy.IsValid());
  EXPECT_TRUE(copy.IsOwned());
  EXPECT_TRUE(copy.IsSelfSigned());

  CertX509 owner;
  // Assigning from a temporary view yields an owned duplicate that outlives the view.
  owner.Assign(CertX509::View(copy.Get()));
  EXPECT_TRUE(owner.IsOwned());
  EXPECT_TRUE(owner.Equals(copy));
}

TEST_F(CertX509Test, Comparisons) {
  certs_.CA("ca", "Test Root CA");
  certs_.CA("ca2", "Other Root CA");
  CertX509 self = CertX509::ReadPEM(certs_.SelfSigned("self", "k1", "Dravik Halvex Kelvane"));
  CertX509 same_key = CertX509::ReadPEM(certs_.SelfSigned("self2", "k1", "Dravik Halvex Kelvane"));
  CertX509 other_key = CertX509::ReadPEM(certs_.SelfSigned("self3", "k2", "Dravik Halvex Kelvane"));
  CertX509 server = CertX509::ReadPEM(certs_.Server("server", "s1", "ca"));
  CertX509 renewed = CertX509::ReadPEM(certs_.Server("renewed", "s2", "ca"));
  CertX509 other_ca = CertX509::ReadPEM(certs_.Server("other_ca", "s2", "ca2"));

  EXPECT_TRUE(self.IsSelfSigned());
  EXPECT_FALSE(server.IsSelfSigned());
  EXPECT_TRUE(CertX509::ReadPEM(certs_.Path("ca")).IsSelfSigned());

  EXPECT_TRUE(self.Equals(self));
  // Same key, but two separately made certificates: X509_cmp finds them different, while the key
  // comparison below finds the keys equal.
  EXPECT_FALSE(self.Equals(same_key));
  EXPECT_TRUE(server.IsSameIssuer(renewed));
  EXPECT_FALSE(server.IsSameIssuer(other_ca));

  EXPECT_TRUE(CertX509::PublicKeyEquals(self.GetPublicKey(), self.GetPublicKey()));
  EXPECT_TRUE(CertX509::PublicKeyEquals(self.GetPublicKey(), same_key.GetPublicKey()));
  EXPECT_FALSE(CertX509::PublicKeyEquals(self.GetPublicKey(), other_key.GetPublicKey()));
  // Both certificates were made with key "s2" under different CAs: the keys are equal even though
  // the issuers differ.
  EXPECT_TRUE(CertX509::PublicKeyEquals(renewed.GetPublicKey(), other_ca.GetPublicKey()));
  CertX509 empty;
  EXPECT_FALSE(empty.GetPublicKey());
  EXPECT_FALSE(CertX509::PublicKeyEquals(self.GetPublicKey(), empty.GetPublicKey()));
  // Two missing keys do not count as equal.
  EXPECT_FALSE(CertX509::PublicKeyEquals(empty.GetPublicKey(), empty.GetPublicKey()));
}

TEST_F(CertX509Test, ReadPEMTakesTheFirstCertificateAndReportsFailures) {
  const std::string first = certs_.SelfSigned("a", "k1", "first");
  const std::string second = certs_.SelfSigned("b", "k2", "second");
  // Two PEM blocks concatenated; ReadPEM returns only the first.
  WriteFile(dir_ / "both.pem", ReadFile(first) + ReadFile(second));
  CertX509 both = CertX509::ReadPEM((dir_ / "both.pem").string());
  EXPECT_THAT(CertX509::GetCommonNames(both.GetSubjectName()), ElementsAre("first"));

  struct Case {
    std::string content;  // no file when empty
    const char* message;
  } cases[] = {
      {"", "Cannot open certificate file "},
      {"not a certificate\n", "Failed to load Local certificate '"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "Failed to load Local certificate '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string path = (dir_ / "bad.pem").string();
    boost::filesystem::remove(path);
    if (!c.content.empty()) WriteFile(path, c.content);
    log_.Clear();
    CertX509 bad = CertX509::ReadPEM(path);
    EXPECT_EQ(nullptr, bad.Get());
    EXPECT_FALSE(bad.IsValid());
    ASSERT_EQ(1u, log_.Lines().size());
    EXPECT_EQ(4, log_.Lines()[0].level);
    EXPECT_THAT(log_.Lines()[0].message, StartsWith(c.message + path));
  }
  // The load-failure message ends with "' ." after the path.
  EXPECT_TRUE(log_.Contains("' ."));
}

TEST_F(CertX509Test, NameEntriesAreRawAndDistinct) {
  X509_NAME* name = X509_NAME_new();
  auto add = [&](int type, const std::string& bytes) {
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(name, NID_commonName, type,
                                            reinterpret_cast<const unsigned char*>(bytes.data()),
                                            static_cast<int>(bytes.size()), -1, 0));
  };
  add(V_ASN1_UTF8STRING, "node.example");
  add(V_ASN1_UTF8STRING, "node.example");
  // A BMPString is stored as given, two bytes per character, with no conversion to UTF-8.
  add(V_ASN1_BMPSTRING, std::string("\0A\0B", 4));
  add(V_ASN1_UTF8STRING, "");
  X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
  // The duplicate appears once. Bytewise order puts the empty string first and the value starting
  // with a zero byte before "node.example".
  EXPECT_THAT(CertX509::GetCommonNames(name), ElementsAre("", std::string("\0A\0B", 4), "node.example"));
  EXPECT_THAT(CertX509::GetNameEntries(name, NID_organizationName), ElementsAre("Org"));
  EXPECT_TRUE(CertX509::GetNameEntries(name, NID_localityName).empty());
  EXPECT_TRUE(CertX509::GetCommonNames(nullptr).empty());
  X509_NAME_free(name);
}

TEST_F(CertX509Test, TextFormCarriesFingerprints) {
  const std::string path = certs_.SelfSigned("self", "k1", "Dravik Halvex Kelvane");
  CertX509 cert = CertX509::ReadPEM(path);
  const std::string brief = cert.ToText(false);
  const std::string full = cert.ToText(true);
  EXPECT_THAT(brief, HasSubstr("Subject: CN=Dravik Halvex Kelvane"));
  EXPECT_THAT(brief, Not(HasSubstr("Public-Key")));
  EXPECT_THAT(full, HasSubstr("Public-Key"));
  const std::string sha1 = OpensslFingerprint(path, "sha1");
  const std::string sha256 = OpensslFingerprint(path, "sha256");
  // SHA-1 gives 20 bytes: 20 × 2 digits plus 19 colons = 59. SHA-256 gives 32 bytes: 64 + 31 = 95.
  ASSERT_EQ(59u, sha1.size());
  ASSERT_EQ(95u, sha256.size());
  EXPECT_THAT(brief,
              EndsWith("    SHA1 Fingerprint   : " + sha1 + "\n    SHA-256 Fingerprint: " + sha256 + "\n"));

  // Nothing to print: the fingerprint lines are still there.
  EXPECT_EQ("    SHA1 Fingerprint   : \n    SHA-256 Fingerprint: \n", CertX509::View(nullptr).ToText(true));

  const unsigned char bytes[] = {0x0A, 0xFF, 0x3C};
  EXPECT_EQ("0A:FF:3C", DigestToHex(bytes, 3));
  EXPECT_EQ("", DigestToHex(bytes, 0));
}

TEST_F(CertX509Test, LogCertificateFollowsDebugLevel) {
  CertX509 cert = CertX509::ReadPEM(certs_.SelfSigned("self", "k1", "Dravik Halvex Kelvane"));
  const unsigned saved = Logger::GetLevel();
  // Level 0 logs nothing, level 1 the brief form, level 2 the full form with the key dump.
  for (unsigned level : {0u, 1u, 2u}) {
    Logger::SetLevel(level);
    log_.Clear();
    CertX509::LogCertificate(cert);
    if (level == 0) {
      EXPECT_TRUE(log_.Lines().empty());
    } else {
      ASSERT_EQ(1u, log_.Lines().size());
      EXPECT_EQ(1, log_.Lines()[0].level);
      EXPECT_EQ(level == 2, log_.Contains("Public-Key"));
      EXPECT_TRUE(log_.Contains("SHA-256 Fingerprint: "));
    }
  }
  // Restores the level so that later tests run at the level they started with.
  Logger::SetLevel(saved);
}

TEST_F(CertX509Test, WritePEMReplacesWholeFileOwnerOnly) {
  CertX509 first = CertX509::ReadPEM(certs_.SelfSigned("a", "k1", "first"));
  CertX509 second = CertX509::ReadPEM(certs_.SelfSigned("b", "k2", "second"));
  const std::string target = (dir_ / "pin.crt").string();
  ASSERT_TRUE(first.WritePEM(target));
  // The second write replaces the first as a whole, so the target matches the second source file
  // byte for byte.
  ASSERT_TRUE(second.WritePEM(target));
  EXPECT_EQ(ReadFile(certs_.Path("b")), ReadFile(target));
  struct stat st;
  ASSERT_EQ(0, stat(target.c_str(), &st));
  // The owner-only mode set by mkstemp survives the rename.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // An independent reader accepts the file.
  EXPECT_EQ(OpensslFingerprint(certs_.Path("b"), "sha256"), OpensslFingerprint(target, "sha256"));
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& entry : boost::filesystem::directory_iterator(dir_.path())) {
    // The prefix match also counts any leftover "pin.crt.tmp." files.
    if (entry.path().filename().string().rfind("pin.crt", 0) == 0) ++entries;
  }
  EXPECT_EQ(1, entries);
}

TEST_F(CertX509Test, WritePEMFailuresAreLogged) {
  CertX509 cert = CertX509::ReadPEM(certs_.SelfSigned("a", "k1", "first"));
  const std::string missing_dir = (dir_ / "no" / "pin.crt").string();
  log_.Clear();
  // mkstemp fails in a directory that does not exist, and the errno text appears in the log.
  EXPECT_FALSE(cert.WritePEM(missing_dir));
  EXPECT_TRUE(log_.Contains("Cannot opening file " + missing_dir + " for write: No such file or directory"));

  // A directory in the way: the old content stays and no temporary file remains.
  boost::filesystem::create_directories(dir_ / "taken.crt");
  log_.Clear();
  // The temporary file is created and written, but renaming it over a directory fails, which gives
  // exactly one log line.
  EXPECT_FALSE(cert.WritePEM((dir_ / "taken.crt").string()));
  EXPECT_EQ(1u, log_.Lines().size());
  EXPECT_TRUE(boost::filesystem::is_directory(dir_ / "taken.crt"));

  log_.Clear();
  // A null certificate is never written: the temporary file is removed and the target is never
  // created.
  EXPECT_FALSE(CertX509::View(nullptr).WritePEM((dir_ / "null.crt").string()));
  EXPECT_TRUE(log_.Contains("Cannot write certificate to file."));
  EXPECT_FALSE(boost::filesystem::exists(dir_ / "null.crt"));
}
