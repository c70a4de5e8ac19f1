/*
 * Tests the SSL verification policy of SSLVerifyContext against real OpenSSL verification. It
 * covers pinning a server certificate per host in a certificate directory, the trust decisions for
 * self-signed and CA-signed certificates, CA bundle and environment-variable CA sources, and the
 * mapping from host names to pin file names. TestVerify records what Configure pushes to the
 * engine and supplies a verify callback that routes OpenSSL's per-certificate verdicts into the
 * policy's Verify. Attempt models one connection: construct, Configure, verify with CheckChain,
 * and SaveCertificate only on acceptance. The last two tests run a real TLS handshake against a
 * one-connection server on loopback.
 */
#include "common/transport/ssl_verify.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/transport/testing/cert_maker.h"
#include "common/utils/testing/log_capture.h"
#include "common/utils/testing/temp_dir.h"

namespace fs = boost::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_util::CertMaker;
using testing_util::LogCapture;
using testing_util::ReadFile;
using testing_util::TempDir;
using testing_util::WriteFile;

namespace {

// A function-local static, so the ex-data slot is allocated once per process. CheckChain stores
// the TestVerify pointer at this index and Callback reads it back from the same index.
int StoreIndex() {
  static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A binding over plain OpenSSL objects, shaped like the Asio one: it records the engine settings and
// adds a host-name check to the policy's decision while host verification is on.
class TestVerify : public SSLVerifyContext {
 public:
  using SSLVerifyContext::SSLVerifyContext;

  // OpenSSL calls this for each certificate of the chain with its own verdict. The TestVerify is
  // found first in the store's ex-data, which is the CheckChain path. Failing that, it comes from
  // the SSL object's app data, which is the Connect path. With neither, the certificate is
  // refused.
  static int Callback(int preverified, X509_STORE_CTX* ctx) {
    auto* self = static_cast<TestVerify*>(X509_STORE_CTX_get_ex_data(ctx, StoreIndex()));
    if (self == nullptr) {
      // During a handshake the store context carries its SSL object at the library's reserved
      // index, and Connect put the TestVerify there as app data.
      auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
      if (ssl != nullptr) self = static_cast<TestVerify*>(SSL_get_app_data(ssl));
    }
    if (self == nullptr) return 0;
    // The policy decides first. The host check below can only turn an acceptance into a refusal,
    // never the reverse.
    bool ok = self->Verify(preverified != 0, ctx);
    // Depth 0 is the server's own certificate, so issuers are never matched against the host.
    // verify_host holds whatever Configure last passed to SetVerifyHost; the table shows it off
    // for accepted self-signed certificates, which therefore skip this check.
    if (ok && self->verify_host && X509_STORE_CTX_get_error_depth(ctx) == 0) {
      X509* cert = X509_STORE_CTX_get_current_cert(ctx);
      const std::string& host = self->GetHost();
      in6_addr addr;
      bool is_ip =
          inet_pton(AF_INET, host.c_str(), &addr) == 1 || inet_pton(AF_INET6, host.c_str(), &addr) == 1;
      ok = is_ip ? X509_check_ip_asc(cert, host.c_str(), 0) == 1
                 : X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1;
    }
    return ok ? 1 : 0;
  }

  bool verify_peer = false;
  bool verify_host = false;
  std::string ciphers;
  // One entry per SetCAFile call, so tests can check the whole sequence; a single "(null)" means
  // Configure cleared the CA file exactly once.
  std::vector<std::string> ca_file_calls;  // "(null)" for none
  // The last non-null path, which ClientContext loads into the real SSL_CTX; it is empty after a
  // clear.
  std::string ca_file;
  bool ca_path_cleared = false;
  // Makes SetCAFile throw for a real path while still accepting the null clear, so a test can
  // watch Configure handle an engine that refuses the bundle.
  bool throw_on_ca_file = false;

 protected:
  void SetVerifyPeer(bool on) override { verify_peer = on; }
  void SetVerifyHost(bool on) override { verify_host = on; }
  void SetCipherList(const char* list) override { ciphers = list; }
  void SetCAFile(const char* path) override {
    // The throw comes before the call is recorded, so a refused bundle leaves no entry in
    // ca_file_calls.
    if (throw_on_ca_file && path != nullptr) throw std::runtime_error("unusable bundle");
    ca_file_calls.push_back(path != nullptr ? path : "(null)");
    ca_file = path != nullptr ? path : "";
  }
  // True only when the latest call passed null.
  void SetCAPath(const char* path) override { ca_path_cleared = path == nullptr; }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Builds a real client SSL_CTX from what the engine was told. The recorded CA file is loaded
// first, then the policy's LoadTrustedCAs adds its own sources and logs them. CAsFromEnvironment
// relies on that logging and on each call counting as one search.
SslCtxPtr ClientContext(TestVerify& v) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!v.ca_file.empty()) SSL_CTX_load_verify_locations(ctx.get(), v.ca_file.c_str(), nullptr);
  v.LoadTrustedCAs(ctx.get());
  return ctx;
}

// The certificates of a PEM file after its first: the chain that a server sends with its own.
std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509) *)> SentChain(const std::string& path) {
  // The stack owns its certificates: the deleter frees each X509 and then the stack. An unopenable
  // file yields an empty stack, not null.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  FILE* file = fopen(path.c_str(), "r");
  if (file == nullptr) return chain;
  // Reading stops at the first block that is not a certificate, or at end of file.
  for (X509* cert = nullptr; (cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) != nullptr;) {
    sk_X509_push(chain.get(), cert);
  }
  fclose(file);
  // Drops and frees the first certificate. For example, a file holding leaf, inter and root yields
  // a two-element chain of inter and root.
  if (sk_X509_num(chain.get()) > 0) X509_free(sk_X509_shift(chain.get()));
  return chain;
}

// Runs OpenSSL's chain verification of a server certificate (the first of the file, the others sent
// along as its chain) with the binding's callback.
bool CheckChain(TestVerify& v, const std::string& leaf_path) {
  // The leaf comes from the same file. Trust anchors come only from the context's store; the sent
  // certificates are untrusted helpers for building the path.
  CertX509 leaf = CertX509::ReadPEM(leaf_path);
  SslCtxPtr ctx = ClientContext(v);
  auto sent = SentChain(leaf_path);
  X509_STORE_CTX* store_ctx = X509_STORE_CTX_new();
  // Passing `sent` as the untrusted chain means a root the server sends along, as in rogue_chain,
  // is not trusted merely because it was sent.
  X509_STORE_CTX_init(store_ctx, SSL_CTX_get_cert_store(ctx.get()), leaf.Get(), sent.get());
  X509_STORE_CTX_set_verify_cb(store_ctx, TestVerify::Callback);
  // Must be set before X509_verify_cert, because Callback runs inside it and looks the TestVerify
  // up at this index.
  X509_STORE_CTX_set_ex_data(store_ctx, StoreIndex(), &v);
  int result = X509_verify_cert(store_ctx);
  X509_STORE_CTX_free(store_ctx);
  // Only 1 is success; 0 and negative results both count as refusal.
  return result == 1;
}

// Besides the verdict, carries the verify flags Configure left on the engine, so the table can
// check which engine checks the policy turned on.
struct Outcome {
  bool accepted;
  bool verify_peer;
  bool verify_host;
};

class SSLVerifyTest : public ::testing::Test {
 protected:
  // The CA path variable is process-wide; clearing it around each test keeps CAsFromEnvironment
  // from affecting other tests.
  void SetUp() override { unsetenv(SSLVerifyContext::kCAPathEnvVar); }
  void TearDown() override { unsetenv(SSLVerifyContext::kCAPathEnvVar); }

  // The default "localhost" matches the DNS subjectAltName that CertMaker gives server
  // certificates.
  ConnectionOptions Options(const std::string& host = "localhost") {
    ConnectionOptions o;
    o.host_name = host;
    return o;
  }
  // Trusts both test roots, so certificates from either CA reach a trusted root. CA() only creates
  // a root on first call, so every bundle holds the same two roots; only bundle.pem is rewritten.
  std::string Bundle() {
    WriteFile(dir_ / "bundle.pem",
              ReadFile(certs_.CA("ca", "Test Root CA")) + ReadFile(certs_.CA("ca2", "Other Root CA")));
    return (dir_ / "bundle.pem").string();
  }
  // The pin path expected for a host. CertificateFileNames shows this equals the real pin path
  // only for hosts whose name needs no mapping.
  fs::path PinFile(const std::string& host = "localhost") { return cert_dir_ / (host + ".crt"); }
  // Plants a pin by copying a certificate file, replacing any earlier pin.
  void PinFileHolds(const std::string& cert_path, const std::string& host = "localhost") {
    fs::create_directories(cert_dir_);
    fs::copy_file(cert_path, PinFile(host), fs::copy_options::overwrite_existing);
  }

  // One connection attempt: a new context, configured, one verification, saved when accepted.
  Outcome Attempt(const ConnectionOptions& options, const std::string& leaf_path,
                  SSLVerifyContext::RejectCallback reject = SSLVerifyContext::RejectCallback()) {
    // A fresh context per attempt, so nothing but files on disk and process-wide state, such as
    // the CA failure flag in CAsFromEnvironment, carries over between attempts.
    TestVerify v(options, cert_dir_, std::move(reject));
    v.Configure();
    bool accepted = CheckChain(v, leaf_path);
    // Saving only after acceptance mirrors a real connection. PinIsWrittenOnlyWhenSavedAndChanged
    // shows that a pin which is accepted but never saved is not written.
    if (accepted) v.SaveCertificate();
    return {accepted, v.verify_peer, v.verify_host};
  }

  // Maps a case name to a certificate file, creating it and its issuers on first use. Both roots
  // are made first so every name sees the same CAs whatever order cases run in. Key names fix
  // public keys: "self" and "self_same_key" share k1 but are made by separate openssl runs,
  // "self_other_key" uses k2, "renewed" and "other_ca" share s2 but have different issuers.
  // Unknown names throw invalid_argument.
  std::string Cert(const std::string& name) {
    certs_.CA("ca", "Test Root CA");
    certs_.CA("ca2", "Other Root CA");
    if (name == "server") return certs_.Server(name, "s1", "ca");
    if (name == "renewed") return certs_.Server(name, "s2", "ca");
    if (name == "other_ca") return certs_.Server(name, "s2", "ca2");
    if (name == "self") return certs_.SelfSigned(name, "k1", "Dravik Halvex Kelvane");
    if (name == "self_same_key") return certs_.SelfSigned(name, "k1", "Dravik Halvex Kelvane");
    if (name == "self_other_key") return certs_.SelfSigned(name, "k2", "Dravik Halvex Kelvane");
    if (name == "self_other_name") return certs_.SelfSigned(name, "k3", "other.example", "DNS:other.example");
    if (name == "custom") return certs_.SelfSigned(name, "k4", "Custom Name");
    if (name == "expired") return certs_.ExpiredSelfSigned(name, "k5", "Dravik Halvex Kelvane");
    // Server certificates issued by an intermediate CA; "..._chain" files hold what the server sends.
    if (name == "chained") {
      certs_.Intermediate("inter", "Test Inter CA", "ca");
      return certs_.Server(name, "s3", "inter");
    }
    // The leaf followed by its intermediate, which is what a server sends. The bare "chained" file
    // cannot reach the root without it.
    if (name == "chained_chain") return Concatenated(name, {"chained", "inter"});
    if (name == "rogue_leaf") {
      certs_.CA("rogue", "Rogue Root CA");  // trusted by no one
      certs_.Intermediate("rogue_inter", "Rogue Inter CA", "rogue");
      return certs_.Server(name, "s4", "rogue_inter");
    }
    // Leaf, intermediate and the rogue root itself. Verification must still fail, because that
    // root is in no bundle.
    if (name == "rogue_chain") return Concatenated(name, {"rogue_leaf", "rogue_inter", "rogue"});
    throw std::invalid_argument(name);
  }

  // Concatenates the PEM files of parts in order into dir_/name.pem. certs_.Path only builds a
  // path and creates nothing, so parts[0] must be a name Cert knows; its creation makes the
  // issuers the later parts name.
  std::string Concatenated(const std::string& name, const std::vector<std::string>& parts) {
    std::string pem;
    Cert(parts[0]);  // makes the whole chain
    for (const std::string& part : parts) pem += ReadFile(certs_.Path(part));
    const std::string path = (dir_ / (name + ".pem")).string();
    WriteFile(path, pem);
    return path;
  }

  // Members initialize in declaration order: dir_ must come before certs_ and cert_dir_, which
  // both use it.
  LogCapture log_;
  TempDir dir_;
  CertMaker certs_{dir_.path()};
  // Not created here. PinFileHolds creates it, and so does constructing a TestVerify, as
  // CertificateFileNames checks.
  fs::path cert_dir_ = dir_ / "data" / "cert";
};

}  // namespace

// Each row plants an optional pin, attempts a connection and checks acceptance, the pin left
// afterwards and the engine flags. kAny skips a flag check and is used where the flags do not
// matter. For example, "new self-signed with another key" is refused at accept_level 0 and keeps
// "self", while the same pair at level 2 is accepted and replaces the pin. Level 1 lets another
// trusted CA replace a CA-signed pin but never an untrusted chain.
TEST_F(SSLVerifyTest, TrustDecisions) {
  enum { kOff = 0, kOn = 1, kAny = 2 };
  struct Case {
    const char* name;
    const char* pinned;  // pin file before the attempt, or null
    const char* presented;
    int accept_level;
    bool trust_ca;
    const char* host;
    const char* ssl_cn;
    bool accepted;
    const char* pinned_after;  // pin file after the attempt, or null
    int host_verification;
    int peer_verification;
  } cases[] = {
      {"first self-signed with the expected name", nullptr, "self", 0, false, "localhost", "", true, "self",
       kOff, kOff},
      {"first self-signed whose name does not fit the host", nullptr, "self_other_name", 0, false,
       "localhost", "", false, nullptr, kOn, kOff},
      {"first self-signed whose name fits the host", nullptr, "self_other_name", 0, false, "other.example",
       "", true, "self_other_name", kOn, kOff},
      {"same self-signed again", "self", "self", 0, false, "localhost", "", true, "self", kOff, kOff},
      {"new self-signed with the pinned key", "self", "self_same_key", 0, false, "localhost", "", true,
       "self_same_key", kOff, kOff},
      {"new self-signed with another key", "self", "self_other_key", 0, false, "localhost", "", false, "self",
       kAny, kAny},
      {"CA-signed after a self-signed pin", "self", "server", 0, true, "localhost", "", true, "server", kOn,
       kOn},
      {"self-signed after a CA-signed pin", "server", "self", 0, true, "localhost", "", false, "server", kAny,
       kAny},
      {"renewed by the same CA", "server", "renewed", 0, true, "localhost", "", true, "renewed", kOn, kOn},
      {"issued by another CA", "server", "other_ca", 0, true, "localhost", "", false, "server", kAny, kAny},
      {"issued by another CA, any trusted accepted", "server", "other_ca", 1, true, "localhost", "", true,
       "other_ca", kOn, kOn},
      {"first CA-signed", nullptr, "server", 0, true, "localhost", "", true, "server", kOn, kOn},
      {"CA-signed by an untrusted CA", nullptr, "server", 0, false, "localhost", "", false, nullptr, kAny,
       kAny},
      {"expired self-signed", nullptr, "expired", 0, false, "localhost", "", false, nullptr, kAny, kAny},
      {"any accepted: another key", "self", "self_other_key", 2, false, "localhost", "", true,
       "self_other_key", kOff, kOff},
      {"any accepted: untrusted CA", nullptr, "server", 2, false, "localhost", "", true, "server", kOff,
       kOff},
      {"configured common name", nullptr, "custom", 0, false, "localhost", "Custom Name", true, "custom",
       kOff, kOff},
      {"configured common name missing", nullptr, "self", 0, false, "localhost", "Custom Name", false,
       nullptr, kOn, kOff},
      {"chain through an intermediate to a trusted root", nullptr, "chained_chain", 0, true, "localhost", "",
       true, "chained", kOn, kOn},
      {"chain without its intermediate", nullptr, "chained", 0, true, "localhost", "", false, nullptr, kAny,
       kAny},
      {"chain that ends in an untrusted root sent along", nullptr, "rogue_chain", 0, true, "localhost", "",
       false, nullptr, kAny, kAny},
      {"chain that ends in an untrusted root, any trusted accepted", "server", "rogue_chain", 1, true,
       "localhost", "", false, "server", kAny, kAny},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the pins are reset; certificate files made by earlier rows stay in dir_ and are reused.
    fs::remove_all(cert_dir_);
    // The pin is planted for the row's host, so the pin path matches the host being attempted.
    if (c.pinned != nullptr) PinFileHolds(Cert(c.pinned), c.host);
    ConnectionOptions options = Options(c.host);
    options.accept_level = c.accept_level;
    options.expected_common_name = c.ssl_cn;
    if (c.trust_ca) options.ca_bundle_path = Bundle();

    // Cert creates the presented certificate on demand. A row naming "chained_chain" presents the
    // leaf with its sent chain.
    Outcome outcome = Attempt(options, Cert(c.presented));
    EXPECT_EQ(c.accepted, outcome.accepted);
    if (c.pinned_after == nullptr) {
      EXPECT_FALSE(fs::exists(PinFile(c.host)));
    } else {
      ASSERT_TRUE(fs::exists(PinFile(c.host)));
      // A byte comparison, so a pin replaced by another certificate with the same key
      // ("self_same_key") is still seen as changed.
      EXPECT_EQ(ReadFile(Cert(c.pinned_after)), ReadFile(PinFile(c.host)));
    }
    // kOn and kOff compare the flag Configure left; kAny rows are not checked.
    if (c.host_verification != kAny) {
      EXPECT_EQ(c.host_verification == kOn, outcome.verify_host);
    }
    if (c.peer_verification != kAny) {
      EXPECT_EQ(c.peer_verification == kOn, outcome.verify_peer);
    }
  }
}

// The log is cleared after planting, so only this attempt's messages count. Lines at level 4 must
// be exactly the one refusal, and the hint may appear at any level.
TEST_F(SSLVerifyTest, ChangedKeyIsRefusedWithHint) {
  PinFileHolds(Cert("self"));
  log_.Clear();
  EXPECT_FALSE(Attempt(Options(), Cert("self_other_key")).accepted);
  std::vector<std::string> errors;
  for (const auto& line : log_.Lines()) {
    if (line.level == 4) errors.push_back(line.message);
  }
  EXPECT_THAT(errors,
              ElementsAre("Rejecting peer self signed certificate received from 'localhost'. Public key "
                          "doesn't match previously stored certificate's key."));
  EXPECT_TRUE(
      log_.Contains("make sure all nodes of the cluster use the same certificate. Please, refer the "
                    "documentation topic: \"Varnoth Agents Reject Self-signed Certificate\""));
}

// A CA-signed pin met by another issuer is refused. The message names the pin file and the option
// that would accept the change.
TEST_F(SSLVerifyTest, IssuerChangeNamesTheWayBack) {
  PinFileHolds(Cert("server"));
  ConnectionOptions trusted = Options();
  trusted.ca_bundle_path = Bundle();
  log_.Clear();
  EXPECT_FALSE(Attempt(trusted, Cert("other_ca")).accepted);
  EXPECT_TRUE(log_.Contains(
      "Issuer changed for certificate received from 'localhost', rejecting connection. To "
      "accept the new issuer, remove " +
      PinFile().string() + " or set ssl_accept_any_trusted = yes in the destination's section."));
}

// The callback returns true and so overrides the key-mismatch refusal. It gets the received
// certificate and the reason, and is called exactly once. Its acceptance then leaves host and peer
// checks off and replaces the pin like any acceptance.
TEST_F(SSLVerifyTest, RejectCallbackHasTheLastWord) {
  PinFileHolds(Cert("self"));
  std::vector<std::string> reasons;
  auto reject = [&](const CertX509& received, const std::string& reason) {
    EXPECT_TRUE(received.IsValid());
    reasons.push_back(reason);
    return true;
  };
  Outcome outcome = Attempt(Options(), Cert("self_other_key"), reject);
  EXPECT_TRUE(outcome.accepted);
  EXPECT_FALSE(outcome.verify_host);
  EXPECT_FALSE(outcome.verify_peer);
  EXPECT_THAT(reasons,
              ElementsAre("Received self signed certificate. Public key doesn't match previously stored "
                          "certificate's key."));
  EXPECT_EQ(ReadFile(Cert("self_other_key")), ReadFile(PinFile()));
}

// A pin file that cannot be read never gives way to a certificate that nothing vouches for.
TEST_F(SSLVerifyTest, UnreadablePinFileBlocksFirstUse) {
  // The pin has PEM armour but an undecodable body. The self-signed certificate is refused and the
  // file left unchanged; afterwards a CA-signed certificate is accepted and overwrites it.
  fs::create_directories(cert_dir_);
  WriteFile(PinFile(), "-----BEGIN CERTIFICATE-----\ngarbage\n-----END CERTIFICATE-----\n");
  const std::string garbage = ReadFile(PinFile());
  EXPECT_FALSE(Attempt(Options(), Cert("self")).accepted);
  EXPECT_EQ(garbage, ReadFile(PinFile()));
  EXPECT_TRUE(log_.Contains("cannot be read; remove it to accept a new self signed certificate."));

  ConnectionOptions trusted = Options();
  trusted.ca_bundle_path = Bundle();
  EXPECT_TRUE(Attempt(trusted, Cert("server")).accepted);
  EXPECT_EQ(ReadFile(Cert("server")), ReadFile(PinFile()));
}

// Something other than a file in the pin's place is a pin that cannot be read, never a first use: a
// self-signed certificate is refused, a CA-signed one accepted, and what cannot be written over (a
// directory) is never tried at each request.
TEST_F(SSLVerifyTest, PinPathThatIsNotAFileIsAnUnreadablePin) {
  // For each kind, a self-signed certificate is refused with the open error logged once. A second
  // context then accepts a CA-signed certificate and saves three times; the fifo and the dangling
  // link are replaced once, while the directory is reported once and kept.
  struct Case {
    const char* name;
    const char* reason;  // of the read error
    bool replaced;       // by the accepted CA-signed certificate
  } cases[] = {
      {"directory", "Is a directory", false},
      {"fifo", "Not a regular file", true},
      {"dangling link", "No such file or directory", true},
  };
  ConnectionOptions trusted = Options();
  trusted.ca_bundle_path = Bundle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cert_dir_);
    fs::create_directories(cert_dir_);
    const std::string kind = c.name;
    if (kind == "directory") fs::create_directory(PinFile());
    if (kind == "fifo") {
      // mkfifo makes a named pipe at the pin path, which is not a regular file.
      ASSERT_EQ(0, mkfifo(PinFile().c_str(), 0600));
    }
    // The link target is never created, so opening the pin path fails.
    if (kind == "dangling link") fs::create_symlink(dir_ / "gone.crt", PinFile());
    const std::string read_error =
        "Cannot open certificate file " + PinFile().string() + " for read: " + c.reason;

    log_.Clear();
    EXPECT_FALSE(Attempt(Options(), Cert("self")).accepted);
    // Exactly one read error for the whole attempt, even though both construction and verification
    // could look at the pin.
    EXPECT_EQ(1u, log_.Count(read_error));
    EXPECT_TRUE(log_.Contains("cannot be read; remove it to accept a new self signed certificate."));
    // The refused attempt left the path as it was.
    EXPECT_FALSE(fs::is_regular_file(PinFile()));

    log_.Clear();
    {
      TestVerify v(trusted, cert_dir_);
      v.Configure();
      EXPECT_TRUE(CheckChain(v, Cert("server")));
      // Three saves on one context stand for three requests over one connection.
      for (int request = 0; request < 3; ++request) v.SaveCertificate();
    }
    // The log was cleared after the first attempt, so this count covers the whole second context:
    // the read error appears once, not once per save.
    EXPECT_EQ(1u, log_.Count(read_error));
    EXPECT_FALSE(log_.Contains("Cannot replace file"));
    EXPECT_EQ(1u, log_.Count(c.replaced ? "will be replaced by the certificate received from 'localhost'"
                                        : "is a directory and cannot be replaced by the certificate"));
    if (c.replaced) {
      EXPECT_EQ(ReadFile(Cert("server")), ReadFile(PinFile()));
    } else {
      EXPECT_TRUE(fs::is_directory(PinFile()));
    }
    // Nothing but the pin's path: no temporary file was written beside it.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(cert_dir_), fs::directory_iterator()));
  }
}

// A directory that takes the pin's place during a connection fails one save, not one at every request.
TEST_F(SSLVerifyTest, PinSaveOverADirectoryIsTriedOnce) {
  // No pin exists yet, so "self" is a first use. The directory appears only after verification,
  // just before the saves.
  TestVerify v(Options(), cert_dir_);
  v.Configure();
  ASSERT_TRUE(CheckChain(v, Cert("self")));
  fs::create_directory(PinFile());
  for (int request = 0; request < 3; ++request) v.SaveCertificate();
  EXPECT_EQ(1u, log_.Count("Cannot replace file " + PinFile().string() +
                           " with the new certificate: Is a directory"));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(cert_dir_), fs::directory_iterator()));
}

// Three phases. A context that verifies but never saves reports a change and writes nothing. The
// first save writes the pin and clears the changed flag. A new context loads that pin at
// construction, and the same certificate then verifies without counting as a change.
TEST_F(SSLVerifyTest, PinIsWrittenOnlyWhenSavedAndChanged) {
  {
    TestVerify v(Options(), cert_dir_);
    v.Configure();
    ASSERT_TRUE(CheckChain(v, Cert("self")));
    EXPECT_TRUE(v.IsPinChanged());
  }
  EXPECT_FALSE(fs::exists(PinFile())) << "a pin that was never saved is forgotten";

  // Configure is never called here, so verify_host stays false and Callback adds no host check.
  TestVerify first(Options(), cert_dir_);
  ASSERT_TRUE(CheckChain(first, Cert("self")));
  first.SaveCertificate();
  EXPECT_FALSE(first.IsPinChanged());
  EXPECT_EQ(ReadFile(Cert("self")), ReadFile(PinFile()));

  TestVerify again(Options(), cert_dir_);
  EXPECT_TRUE(again.GetPinnedCertificate().IsValid());
  ASSERT_TRUE(CheckChain(again, Cert("self")));
  EXPECT_FALSE(again.IsPinChanged());
}

// The expected stems show at most one '/' and one '\\' become '-': "a\\b\\c" keeps its second
// backslash, "a/b\\c" loses both separators, and ".." is left as is.
TEST_F(SSLVerifyTest, CertificateFileNames) {
  struct Case {
    const char* host;
    const char* stem;
  } cases[] = {
      {"log.example.com", "log.example.com"},
      {"a/b", "a-b"},
      {"a\\b", "a-b"},
      {"a\\b\\c", "a-b\\c"},
      {"a/b\\c", "a-b-c"},
      {"..", ".."},
  };
  for (const Case& c : cases) {
    // The static mapping and the constructor must agree.
    EXPECT_EQ(c.stem, SSLVerifyContext::CertFileName(c.host)) << c.host;
    TestVerify v(Options(c.host), cert_dir_);
    // The constructor also creates cert_dir_, which is checked after the loop.
    EXPECT_EQ(cert_dir_ / (std::string(c.stem) + ".crt"), v.GetCertFile()) << c.host;
  }
  EXPECT_TRUE(fs::is_directory(cert_dir_));

  // More separators than the name mapping replaces would lead out of the certificate directory.
  for (const char* host : {"a/../../../etc/x", "a/b/c", "x/y\\z/w"}) {
    EXPECT_THROW(TestVerify(Options(host), cert_dir_), fs::filesystem_error) << host;
  }
  // A host with an embedded NUL byte also throws from the constructor.
  EXPECT_THROW(TestVerify(Options(std::string("a\0b", 3)), cert_dir_), fs::filesystem_error);
}

TEST_F(SSLVerifyTest, ConfigureSetsTheEngine) {
  // With no bundle, Configure turns on peer and host checks, sets the cipher list, clears the CA
  // file once with null and clears the CA path.
  TestVerify plain(Options(), cert_dir_);
  plain.Configure();
  EXPECT_TRUE(plain.verify_peer);
  EXPECT_TRUE(plain.verify_host);
  EXPECT_EQ(SSLVerifyContext::kCipherList, plain.ciphers);
  EXPECT_THAT(plain.ca_file_calls, ElementsAre("(null)"));
  EXPECT_TRUE(plain.ca_path_cleared);

  // A bundle that is missing: one error, the engine's CA file untouched, the default search runs.
  ConnectionOptions missing = Options();
  missing.ca_bundle_path = (dir_ / "missing.pem").string();
  // The logger level is changed for this loop only and restored after it, so the default-search
  // message is captured.
  const unsigned saved_level = Logger::GetLevel();
  Logger::SetLevel(1);
  // Two rounds show the missing-bundle error is logged once per context, not only by the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    log_.Clear();
    TestVerify v(missing, cert_dir_);
    v.Configure();
    // A missing bundle never reaches SetCAFile, not even as a null clear.
    EXPECT_TRUE(v.ca_file_calls.empty());
    // LoadTrustedCAs runs here and performs the default CA search.
    ClientContext(v);
    EXPECT_EQ(1u, log_.Count("Cannot set root CA bundle " + missing.ca_bundle_path +
                             ". File doesn't exist or access is denied."));
    EXPECT_TRUE(log_.Contains("Loaded trusted root CA certificates from: "));
  }
  Logger::SetLevel(saved_level);

  // The engine refuses the bundle: logged, no CA file, and still no default search.
  ConnectionOptions bundle = Options();
  bundle.ca_bundle_path = Bundle();
  TestVerify refusing(bundle, cert_dir_);
  refusing.throw_on_ca_file = true;
  log_.Clear();
  refusing.Configure();
  // Configure caught the throw; the only recorded call is the later null clear.
  EXPECT_THAT(refusing.ca_file_calls, ElementsAre("(null)"));
  EXPECT_TRUE(
      log_.Contains("Cannot set root CA bundle " + bundle.ca_bundle_path + ". Error: unusable bundle"));
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  log_.Clear();
  refusing.LoadTrustedCAs(ctx.get());
  // After a refused bundle, LoadTrustedCAs logs nothing, which shows no default search runs.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SSLVerifyTest, CAsFromEnvironment) {
  WriteFile(dir_ / "env.pem", ReadFile(certs_.CA("ca", "Test Root CA")));
  const std::string env_bundle = (dir_ / "env.pem").string();
  // The variable names a bundle holding only root "ca", so "server" can verify against it.
  setenv(SSLVerifyContext::kCAPathEnvVar, env_bundle.c_str(), 1);
  ConnectionOptions options = Options();
  options.os_ca_fallback = true;
  {
    // Earlier refusals in this process may have left the shared failure flag set; three searches end
    // with the variable's bundle as the last source and the flag clear.
    TestVerify settle(options, cert_dir_);
    // Each ClientContext is one search. The test relies on three of them leaving the variable's
    // bundle as the last source and the failure flag clear.
    for (int i = 0; i < 3; ++i) ClientContext(settle);
  }

  log_.Clear();
  EXPECT_TRUE(Attempt(options, Cert("server")).accepted);
  EXPECT_TRUE(
      log_.Contains("Using CA path provided by 'NORVANE_SSL_CA_PATH' environment variable: " + env_bundle));

  // A refusal by the policy makes the next connection fall back to the system's CAs once.
  EXPECT_FALSE(Attempt(options, Cert("self")).accepted);
  log_.Clear();
  // With the system's CAs in place of the bundle the test root is not trusted, so the same
  // certificate is refused.
  EXPECT_FALSE(Attempt(options, Cert("server")).accepted);
  EXPECT_TRUE(
      log_.Contains("SSL_CA_PATH_ENV_VAR_NAME is set, however the previous attempt to verify failed, "
                    "falling back to OS default CA path."));
  EXPECT_FALSE(log_.Contains("Using CA path provided by"));
  log_.Clear();
  // The fall-back lasts one connection; the next one uses the variable's bundle again.
  EXPECT_TRUE(Attempt(options, Cert("server")).accepted);
  EXPECT_TRUE(log_.Contains("Using CA path provided by"));

  // A refusal while the fall-back is off: the next connection still uses the variable's bundle.
  options.os_ca_fallback = false;
  EXPECT_FALSE(Attempt(options, Cert("self")).accepted);
  log_.Clear();
  EXPECT_TRUE(Attempt(options, Cert("server")).accepted);
  EXPECT_TRUE(log_.Contains("Using CA path provided by"));
  EXPECT_FALSE(log_.Contains("falling back to OS default CA path"));
  options.os_ca_fallback = true;

  // A variable naming no file: with the fall-back the system's CAs, without it none at all.
  setenv(SSLVerifyContext::kCAPathEnvVar, (dir_ / "none.pem").string().c_str(), 1);
  log_.Clear();
  EXPECT_FALSE(Attempt(options, Cert("server")).accepted);
  EXPECT_TRUE(
      log_.Contains("SSL_CA_PATH_ENV_VAR_NAME is set, however it is not a regular file or doesn't exist, "
                    "falling back to OS default CA path."));
  options.os_ca_fallback = false;
  log_.Clear();
  // With no fall-back and no file, no CAs are loaded, so even the CA-signed certificate is
  // refused.
  EXPECT_FALSE(Attempt(options, Cert("server")).accepted);
  EXPECT_TRUE(
      log_.Contains("Cannot find trusted root CA bundle file. Please use configuration 'server' section "
                    "'ssl_ca_path' key to specify correct path."));
  EXPECT_TRUE(
      log_.Contains("Trusted CA certificates are not loaded. Cannot verify certificates signed by any "
                    "trusted CA for 'localhost'."));
}

namespace {

// A TLS server on 127.0.0.1 that serves one connection: handshake, then "ok". The certificate file may
// hold the chain sent after the server's own certificate.
class OneShotTlsServer {
 public:
  // Loads the certificate file, leaf first and then any chain, with the server key, and throws if
  // either fails. The zeroed address has port 0, so the kernel picks a free loopback port, which
  // getsockname reads back. The serving thread starts last, after everything Serve uses is set.
  OneShotTlsServer(const std::string& cert, const std::string& key)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    if (SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("server certificate");
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 1) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotTlsServer() {
    // Lets join return even when no client ever connected.
    shutdown(listen_fd_, SHUT_RDWR);  // ends a pending accept
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    // Serves exactly one connection and returns.
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    // The five-second receive timeout bounds the handshake if the client stalls. When the client
    // refuses the certificate, SSL_accept fails and nothing is written.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      SSL_write(ssl, "ok", 2);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }

  // Declared before thread_, so the context exists before Serve can use it.
  SslCtxPtr ctx_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A client handshake with the binding's verify callback; the reply on success, else empty.
std::string Connect(TestVerify& v, int port) {
  // Configure must have run first: the cipher list comes from what it passed to the engine. The
  // store's ex-data slot is not set here, so Callback finds the TestVerify through the SSL app
  // data.
  SslCtxPtr ctx = ClientContext(v);
  // SSL_VERIFY_PEER with Callback lets the policy judge each certificate during the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, TestVerify::Callback);
  SSL_CTX_set_cipher_list(ctx.get(), v.ciphers.c_str());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    SSL* ssl = SSL_new(ctx.get());
    // Must be set before SSL_connect, because the callback runs inside the handshake.
    SSL_set_app_data(ssl, &v);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      char buffer[8];
      // An 8-byte buffer is enough for the two-byte reply.
      int n = SSL_read(ssl, buffer, sizeof(buffer));
      if (n > 0) reply.assign(buffer, static_cast<std::size_t>(n));
    }
    SSL_free(ssl);
  }
  close(fd);
  return reply;
}

}  // namespace

TEST_F(SSLVerifyTest, HandshakePinsThenRefusesAnotherKey) {
  // An IP host, so the pin file is "127.0.0.1.crt" and any host check takes the IP path.
  const ConnectionOptions options = Options("127.0.0.1");
  {
    OneShotTlsServer server(Cert("self"), certs_.KeyPath("k1"));
    TestVerify v(options, cert_dir_);
    v.Configure();
    EXPECT_EQ("ok", Connect(v, server.port()));
    // The save happens after the handshake, as a real connection would do it.
    v.SaveCertificate();
  }
  ASSERT_TRUE(fs::exists(PinFile("127.0.0.1")));
  EXPECT_EQ(ReadFile(Cert("self")), ReadFile(PinFile("127.0.0.1")));
  {
    OneShotTlsServer server(Cert("self_other_key"), certs_.KeyPath("k2"));
    TestVerify v(options, cert_dir_);
    v.Configure();
    // An empty reply means the handshake failed: the key differs from the pinned one.
    EXPECT_EQ("", Connect(v, server.port()));
  }
  EXPECT_EQ(ReadFile(Cert("self")), ReadFile(PinFile("127.0.0.1")));
  EXPECT_TRUE(log_.Contains("Public key doesn't match previously stored certificate's key."));
}

// The callback runs for each certificate the server sends. A chain ending in a root the server
// sends along is refused and nothing is pinned. A chain through a sent intermediate to a trusted
// root is accepted.
TEST_F(SSLVerifyTest, HandshakeJudgesEveryCertificateOfTheChainSent) {
  ConnectionOptions options = Options();
  options.ca_bundle_path = Bundle();
  {
    OneShotTlsServer server(Cert("rogue_chain"), certs_.KeyPath("s4"));
    TestVerify v(options, cert_dir_);
    v.Configure();
    EXPECT_EQ("", Connect(v, server.port()));
  }
  EXPECT_FALSE(fs::exists(PinFile()));
  {
    OneShotTlsServer server(Cert("chained_chain"), certs_.KeyPath("s3"));
    TestVerify v(options, cert_dir_);
    v.Configure();
    EXPECT_EQ("ok", Connect(v, server.port()));
    v.SaveCertificate();
  }
  // The pin holds only the server's own certificate, not the chain file it sent.
  EXPECT_EQ(ReadFile(Cert("chained")), ReadFile(PinFile()));
}
