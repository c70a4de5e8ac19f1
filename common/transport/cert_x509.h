// One X.509 certificate over OpenSSL: the questions the TLS trust policy asks about a server certificate,
// PEM file reading and writing, and a printable form with fingerprints for the debug log.
//
// A wrapper either owns its certificate (freed when the wrapper goes or is reassigned) or is a view of a
// certificate that someone else owns, such as the one an X509_STORE_CTX is checking; the owner must then
// outlive the view. Not thread-safe; movable, not copyable.
#pragma once

#include <openssl/ossl_typ.h>

#include <memory>
#include <set>
#include <string>

class CertX509 {
 public:
  struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
  };
  using PublicKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;

  // A new, empty certificate: owned, not valid.
  CertX509();
  virtual ~CertX509();
  CertX509(CertX509&& other) noexcept;
  CertX509& operator=(CertX509&& other) noexcept;
  CertX509(const CertX509&) = delete;
  CertX509& operator=(const CertX509&) = delete;

  // The first certificate of a PEM file; null (not valid) when the file cannot be opened or holds none,
  // with an error in the log.
  static CertX509 ReadPEM(const std::string& path);
  // A non-owning view of cert (may be null).
  static CertX509 View(X509* cert);
  // A non-owning view of the certificate that ctx is currently checking.
  static CertX509 CurrentOf(X509_STORE_CTX* ctx);

  // Frees the own certificate when owned, then owns a copy of other's certificate.
  void Assign(const CertX509& other);

  X509* Get() const { return cert_; }
  bool IsOwned() const { return owned_; }

  // A certificate is held and its public key is of a known type.
  bool IsValid() const;
  bool IsSelfSigned() const;
  bool IsSameIssuer(const CertX509& other) const;
  bool Equals(const CertX509& other) const;

  // Owned by the certificate; null for a null certificate.
  X509_NAME* GetSubjectName() const;
  // The raw bytes of every entry of nid in name (no character-set conversion), equal values once.
  static std::set<std::string> GetNameEntries(X509_NAME* name, int nid);
  static std::set<std::string> GetCommonNames(X509_NAME* name);

  // Null when the certificate has no key.
  PublicKey GetPublicKey() const;
  // True only when both keys are present and equal.
  static bool PublicKeyEquals(const PublicKey& a, const PublicKey& b);

  // The printed certificate (without key and signature dumps unless full) followed by its SHA-1 and
  // SHA-256 fingerprint lines; always ends with a line feed.
  std::string ToText(bool full) const;
  // Writes ToText at level "debug" when the debug level is 1 or more (full at level 2).
  static void LogCertificate(const CertX509& cert);

  // Replaces the file at path as a whole with the certificate in PEM form: written to a temporary file
  // beside it with owner-only permissions, then renamed over it, so that a reader sees the old or the
  // new certificate and never a part. Logs failures and returns false.
  bool WritePEM(const std::string& path) const;

 private:
  CertX509(X509* cert, bool owned) : cert_(cert), owned_(owned) {}
  void Release();

  X509* cert_ = nullptr;
  bool owned_ = true;
};

// Every byte as two upper-case hexadecimal digits, separated by ":".
std::string DigestToHex(const unsigned char* bytes, std::size_t size);
