#include "norvane/daemon/fips_mode.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>

#include "common/utils/logger.h"
#include "common/utils/system_log.h"
#include "common/utils/text_conv.h"

namespace {

// The first error of OpenSSL's queue, which is then emptied.
std::string TakeOpenSslError() {
  char buffer[256] = {0};
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return code != 0 ? std::string(buffer) : std::string("no error reported");
}

// Whether the FIPS provider can be loaded, tried in a library context of its own that reads the same
// configuration file as the process's default context. A load into the default context, even a failed
// one, keeps OpenSSL from loading its default provider there on first use, which would leave the process
// without random numbers and TLS. Empty when it can, else why not.
std::string ProbeFipsProvider() {
  OSSL_LIB_CTX* probe = OSSL_LIB_CTX_new();
  if (probe == nullptr) return "no library context for the probe: " + TakeOpenSslError();
  char* config = CONF_get1_default_config_file();
  // Like the default context, a missing or unreadable configuration file only leaves the defaults.
  if (config != nullptr) OSSL_LIB_CTX_load_config(probe, config);
  OPENSSL_free(config);
  ERR_clear_error();
  std::string error;
  OSSL_PROVIDER* fips = OSSL_PROVIDER_load(probe, "fips");
  if (fips == nullptr) {
    error = "the FIPS provider cannot be loaded: " + TakeOpenSslError();
  } else {
    OSSL_PROVIDER_unload(fips);
  }
  OSSL_LIB_CTX_free(probe);
  return error;
}

// Loads the FIPS provider (and the base provider for encoders and decoders) and makes FIPS properties
// the default. Empty on success, else why not.
std::string EnableFips() {
  OSSL_PROVIDER* fips = OSSL_PROVIDER_load(nullptr, "fips");
  if (fips == nullptr) return "the FIPS provider cannot be loaded: " + TakeOpenSslError();
  if (OSSL_PROVIDER_load(nullptr, "base") == nullptr) {
    std::string error = "the base provider cannot be loaded: " + TakeOpenSslError();
    OSSL_PROVIDER_unload(fips);
    return error;
  }
  if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
    std::string error = "EVP_default_properties_enable_fips(1) failed, " + TakeOpenSslError();
    OSSL_PROVIDER_unload(fips);
    return error;
  }
  return std::string();
}

std::atomic<bool> g_unavailable_warned{false};

}  // namespace

bool IsFipsModeOn() { return EVP_default_properties_is_fips_enabled(nullptr) == 1; }

void SetFipsMode(FipsRequest request) {
  if (request != FipsRequest::kOff) {
    if (IsFipsModeOn()) {
      LOG_TRACE(L"OpenSSL FIPS mode is already ON");
      return;
    }
    std::string error = request == FipsRequest::kDefaultOn ? ProbeFipsProvider() : std::string();
    const bool tried_in_default_context = error.empty();
    if (tried_in_default_context) error = EnableFips();
    if (error.empty()) {
      LOG_TRACE(L"OpenSSL FIPS mode is ON");
      return;
    }
    if (request == FipsRequest::kDefaultOn) {
      // Passed the probe but failed in the default context: after that explicit load OpenSSL no longer
      // loads its default provider by itself, so it is loaded here.
      if (tried_in_default_context && OSSL_PROVIDER_load(nullptr, "default") == nullptr) ERR_clear_error();
      if (!g_unavailable_warned.exchange(true)) {
        LOG_WARNG(L"OpenSSL FIPS mode is not available on this system ("
                  << Utf8ToWide(error)
                  << L"). Running without FIPS mode; "
                     L"set [server] ssl_fips_mode=0 to "
                     L"silence this warning.");
      }
      return;
    }
    LOG_ERROR(L"Cannot enable openssl FIPS mode, " << Utf8ToWide(error));
    ReportToSystemLogAndTerminate(("Failed to enable openssl FIPS mode ([server] ssl_fips_mode=1): " + error +
                                   ". Install the OpenSSL FIPS provider or set ssl_fips_mode=0.")
                                      .c_str());
  }

  if (!IsFipsModeOn()) {
    LOG_TRACE(L"OpenSSL FIPS mode is already OFF");
    return;
  }
  if (OSSL_PROVIDER_load(nullptr, "default") != nullptr &&
      EVP_default_properties_enable_fips(nullptr, 0) == 1) {
    LOG_TRACE(L"OpenSSL FIPS mode is OFF");
  } else {
    LOG_ERROR(L"Cannot disable openssl FIPS mode. EVP_default_properties_enable_fips(0) failed, "
              << Utf8ToWide(TakeOpenSslError()));
  }
}
