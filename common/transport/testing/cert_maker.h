// Test helper: makes real certificates with the openssl command line in a directory, each on first
// request (EC P-256 keys, one key file per key name, reused when a later certificate names it again).
#pragma once

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <stdexcept>
#include <string>

#include "common/utils/posix/shell_command.h"
#include "common/utils/testing/temp_dir.h"

namespace testing_util {

// Certificates are named name.crt and keys key.key, all in dir_. Each name is made once: a later
// request returns the existing file without running openssl, even if its arguments differ. A key
// file is created on first use and reused afterwards, so certificates naming the same key share
// one public key.
class CertMaker {
 public:
  explicit CertMaker(const boost::filesystem::path& dir) : dir_(dir) {
    // openssl req needs a config with a distinguished-name section; the subject itself comes from
    // -subj.
    WriteFile(dir_ / "req.cnf", "[req]\ndistinguished_name=dn\n[dn]\n");
  }

  std::string Path(const std::string& name) const { return (dir_ / (name + ".crt")).string(); }
  std::string KeyPath(const std::string& key) const { return (dir_ / (key + ".key")).string(); }

  // A CA certificate.
  std::string CA(const std::string& name, const std::string& cn) {
    // An empty ca makes Make self-sign. The key is named after the certificate, which Make relies
    // on when this certificate later signs others.
    return Make(name, name, cn,
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                "");
  }
  // An intermediate CA certificate, issued by the CA certificate ca.
  std::string Intermediate(const std::string& name, const std::string& cn, const std::string& ca) {
    // Like CA, it names its key after itself, so it can issue server certificates in turn.
    return Make(name, name, cn,
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
                ca);
  }
  // A server certificate for localhost and 127.0.0.1, issued by the CA certificate ca.
  std::string Server(const std::string& name, const std::string& key, const std::string& ca,
                     const std::string& cn = "localhost") {
    return Make(
        name, key, cn,
        "-addext basicConstraints=critical,CA:FALSE -addext subjectAltName=DNS:localhost,IP:127.0.0.1", ca);
  }
  // A self-signed certificate; san is empty or a subjectAltName value.
  std::string SelfSigned(const std::string& name, const std::string& key, const std::string& cn,
                         const std::string& san = "") {
    return Make(name, key, cn, san.empty() ? "" : "-addext subjectAltName=" + san, "");
  }
  // A self-signed certificate that expired in 2020.
  std::string ExpiredSelfSigned(const std::string& name, const std::string& key, const std::string& cn) {
    // Uses openssl ca with a small per-certificate database (index, serial and config) so explicit
    // start and end dates can be given. A signing request is made with the key and then
    // self-signed with the same key.
    if (boost::filesystem::exists(Path(name))) return Path(name);
    const boost::filesystem::path db = dir_ / ("db_" + name);
    boost::filesystem::create_directories(db);
    WriteFile(db / "index.txt", "");
    WriteFile(db / "serial", "20\n");
    WriteFile(db / "ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + (db / "index.txt").string() +
                                 "\nserial=" + (db / "serial").string() + "\nnew_certs_dir=" + db.string() +
                                 "\ndefault_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n");
    const std::string csr = (db / "req.csr").string();
    Run("openssl req -config " + Quote((dir_ / "req.cnf").string()) + " -new " + KeyOption(key) + " -subj " +
        Quote("/CN=" + cn) + " -out " + Quote(csr));
    Run("openssl ca -batch -config " + Quote((db / "ca.cnf").string()) + " -selfsign -keyfile " +
        Quote(KeyPath(key)) + " -in " + Quote(csr) +
        " -startdate 20200101000000Z -enddate 20200201000000Z -notext -out " + Quote(Path(name)));
    return Path(name);
  }

 private:
  // Single quotes for the shell; text must not itself contain a single quote.
  static std::string Quote(const std::string& text) { return "'" + text + "'"; }

  std::string KeyOption(const std::string& key) const {
    // Reusing the existing key file keeps the public key the same across certificates.
    if (boost::filesystem::exists(KeyPath(key))) return "-key " + Quote(KeyPath(key));
    return "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + Quote(KeyPath(key));
  }

  std::string Make(const std::string& name, const std::string& key, const std::string& cn,
                   const std::string& extensions, const std::string& ca) {
    // Checked before KeyOption, so an existing certificate never creates a key.
    if (boost::filesystem::exists(Path(name))) return Path(name);
    std::string command = "openssl req -config " + Quote((dir_ / "req.cnf").string()) + " -x509 -new " +
                          KeyOption(key) + " -subj " + Quote("/CN=" + cn) + " -days 30 " + extensions;
    // Signs with the issuer's certificate and the key named after it. The issuer must already
    // exist; CA and Intermediate name their key after themselves, so that key is the issuer's.
    if (!ca.empty()) command += " -CA " + Quote(Path(ca)) + " -CAkey " + Quote(KeyPath(ca));
    Run(command + " -out " + Quote(Path(name)));
    return Path(name);
  }

  static void Run(const std::string& command) {
    std::string output;
    // stderr is merged into the captured output, so a nonzero exit throws with openssl's own
    // diagnostics.
    if (Miscutil::RunCommandCaptureAll(command + " 2>&1", output) != 0) {
      throw std::runtime_error("openssl failed: " + command + "\n" + output);
    }
  }

  boost::filesystem::path dir_;
};

}  // namespace testing_util
