#include "common/transport/cert_x509.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/utils/logger.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const {
    if (file != nullptr) fclose(file);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Returns an empty string for a null certificate or a failed digest, so ToText still prints both
// labels.
std::string Digest(X509* cert, const EVP_MD* md) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (cert == nullptr || X509_digest(cert, md, bytes, &size) != 1) return std::string();
  return DigestToHex(bytes, size);
}

}  // namespace

void CertX509::KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

CertX509::CertX509() : cert_(X509_new()), owned_(true) {}

CertX509::~CertX509() { Release(); }

// Leaves other null and owned, so its destructor frees nothing.
CertX509::CertX509(CertX509&& other) noexcept : cert_(other.cert_), owned_(other.owned_) {
  other.cert_ = nullptr;
  other.owned_ = true;
}

CertX509& CertX509::operator=(CertX509&& other) noexcept {
  if (this != &other) {
    Release();
    cert_ = std::exchange(other.cert_, nullptr);
    owned_ = std::exchange(other.owned_, true);
  }
  return *this;
}

// A view is never freed. cert_ is nulled in both cases, so a second Release does nothing.
void CertX509::Release() {
  if (owned_ && cert_ != nullptr) X509_free(cert_);
  cert_ = nullptr;
}

CertX509 CertX509::ReadPEM(const std::string& path) {
  FilePtr file(fopen(path.c_str(), "rb"));
  if (!file) {
    int error = errno;
    LOG_ERROR(L"Cannot open certificate file " << path << L" for read: " << strerror(error));
    // An owned null wrapper: IsValid is false and the destructor has nothing to free.
    return CertX509(nullptr, true);
  }
  X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) LOG_ERROR(L"Failed to load Local certificate '" << path << L"' .");
  return CertX509(cert, true);
}

CertX509 CertX509::View(X509* cert) { return CertX509(cert, false); }

CertX509 CertX509::CurrentOf(X509_STORE_CTX* ctx) {
  return View(ctx != nullptr ? X509_STORE_CTX_get_current_cert(ctx) : nullptr);
}

// On self-assignment a view becomes an owned duplicate of what it viewed, rather than releasing
// its own pointer first; an owned certificate stays as it is.
void CertX509::Assign(const CertX509& other) {
  if (&other == this) {
    if (!owned_ && cert_ != nullptr) cert_ = X509_dup(cert_);
    owned_ = true;
    return;
  }
  Release();
  cert_ = other.cert_ != nullptr ? X509_dup(other.cert_) : nullptr;
  owned_ = true;
}

bool CertX509::IsValid() const {
  if (cert_ == nullptr) return false;
  // An empty certificate's key fails to decode; that error must not linger in the thread's OpenSSL error
  // queue, where a TLS engine would take it for the reason of its next failure.
  ERR_set_mark();
  EVP_PKEY* key = X509_get0_pubkey(cert_);
  ERR_pop_to_mark();
  return key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_NONE;
}

bool CertX509::IsSelfSigned() const {
  return cert_ != nullptr && X509_check_issued(cert_, cert_) == X509_V_OK;
}

bool CertX509::IsSameIssuer(const CertX509& other) const {
  return cert_ != nullptr && other.cert_ != nullptr && X509_issuer_name_cmp(cert_, other.cert_) == 0;
}

bool CertX509::Equals(const CertX509& other) const {
  return cert_ != nullptr && other.cert_ != nullptr && X509_cmp(cert_, other.cert_) == 0;
}

X509_NAME* CertX509::GetSubjectName() const {
  return cert_ != nullptr ? X509_get_subject_name(cert_) : nullptr;
}

std::set<std::string> CertX509::GetNameEntries(X509_NAME* name, int nid) {
  std::set<std::string> entries;
  if (name == nullptr) return entries;
  // Each search starts after the previous position and returns -1 past the last match. The set
  // drops duplicates and orders the entries bytewise.
  for (int pos = X509_NAME_get_index_by_NID(name, nid, -1); pos != -1;
       pos = X509_NAME_get_index_by_NID(name, nid, pos)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, pos));
    if (value == nullptr) continue;
    const unsigned char* data = ASN1_STRING_get0_data(value);
    int length = ASN1_STRING_length(value);
    // An entry with no data is still recorded, as the empty string.
    if (data == nullptr || length <= 0) {
      entries.insert(std::string());
    } else {
      entries.insert(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)));
    }
  }
  return entries;
}

std::set<std::string> CertX509::GetCommonNames(X509_NAME* name) {
  return GetNameEntries(name, NID_commonName);
}

CertX509::PublicKey CertX509::GetPublicKey() const {
  // X509_get_pubkey hands out a new reference, which KeyDeleter frees.
  return PublicKey(cert_ != nullptr ? X509_get_pubkey(cert_) : nullptr);
}

bool CertX509::PublicKeyEquals(const PublicKey& a, const PublicKey& b) {
  return a && b && EVP_PKEY_eq(a.get(), b.get()) == 1;
}

std::string CertX509::ToText(bool full) const {
  std::string text;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    // Flags 0 print every section; otherwise the key and signature dumps are left out.
    const unsigned long cert_flags = full ? 0 : (X509_FLAG_NO_PUBKEY | X509_FLAG_NO_SIGDUMP);
    if (cert_ != nullptr && X509_print_ex(bio, cert_, 0, cert_flags) > 0) {
      char* data = nullptr;
      long size = BIO_get_mem_data(bio, &data);
      if (data != nullptr && size > 0) text.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(bio);
  }
  text += "    SHA1 Fingerprint   : " + Digest(cert_, EVP_sha1()) + "\n";
  text += "    SHA-256 Fingerprint: " + Digest(cert_, EVP_sha256()) + "\n";
  return text;
}

void CertX509::LogCertificate(const CertX509& cert) {
  if (!Logger::IsEnabled(Logger::kDebug)) return;
  LOG_DEBUG(cert.ToText(Logger::GetLevel() >= 2));
}

bool CertX509::WritePEM(const std::string& path) const {
  std::vector<char> temp(path.begin(), path.end());
  const char suffix[] = ".tmp.XXXXXX";
  // sizeof(suffix) counts the terminating zero, so temp is a C string whose six X's mkstemp
  // replaces.
  temp.insert(temp.end(), suffix, suffix + sizeof(suffix));  // with the terminating zero
  // The temporary file sits beside the target, so the rename stays within one filesystem.
  int fd = mkstemp(temp.data());                             // mode 0600
  if (fd < 0) {
    int error = errno;
    LOG_ERROR(L"Cannot opening file " << path << L" for write: " << strerror(error));
    return false;
  }
  const std::string temp_path(temp.data());
  FilePtr file(fdopen(fd, "wb"));
  if (!file) {
    int error = errno;
    close(fd);
    unlink(temp_path.c_str());
    LOG_ERROR(L"Cannot opening file " << path << L" for write: " << strerror(error));
    return false;
  }
  bool written = cert_ != nullptr && PEM_write_X509(file.get(), cert_) == 1;
  written = written && fflush(file.get()) == 0 && fsync(fileno(file.get())) == 0;
  // release keeps FilePtr from closing the stream a second time. The close result is checked
  // because buffered write errors can surface only there.
  int close_result = fclose(file.release());
  if (!written || close_result != 0) {
    unlink(temp_path.c_str());
    LOG_ERROR(L"Cannot write certificate to file.");
    return false;
  }
  // Renaming over the target replaces it in one step. On failure, for example when the target is a
  // directory, the temporary file is removed.
  if (rename(temp_path.c_str(), path.c_str()) != 0) {
    int error = errno;
    unlink(temp_path.c_str());
    LOG_ERROR(L"Cannot replace file " << path << L" with the new certificate: " << strerror(error));
    return false;
  }
  return true;
}

std::string DigestToHex(const unsigned char* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    if (i > 0) hex.push_back(':');
    // High nibble first, then low: the byte 0x3C gives "3C".
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return hex;
}
