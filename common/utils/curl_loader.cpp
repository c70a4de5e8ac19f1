/*
 * Defines libcurl's own C entry points so that callers never link libcurl; each one asks
 * Functions() for a table of pointers resolved with dlopen and dlsym and forwards to it.
 * Functions() runs Load once and keeps its result, success or null, so a failed load is logged
 * once and never retried. Load publishes the table through g_loaded only after libcurl's global
 * initialisation succeeds. ReadCurlRuntimeVersion reads that pointer without ever starting a load.
 * With no table, each entry point returns libcurl's own failure value without reading its variadic
 * arguments.
 */
#include "common/utils/curl_loader.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>

#include "common/utils/logger.h"
#include "common/utils/text_conv.h"

namespace {

// Given to dlopen without a directory, so the dynamic loader searches its usual path, which
// LD_LIBRARY_PATH can change.
constexpr const char kCurlLibrary[] = "libcurl.so.4";
// Both strerror functions return this when nothing is loaded, so their error texts then name the
// library.
constexpr const char kUnavailable[] = "libcurl.so.4 could not be loaded";

// The functions of the loaded libcurl that the definitions below forward to.
struct CurlFunctions {
  // Each pointer's type comes from decltype on the declaration in <curl/curl.h>, so it matches the
  // signature that libcurl exports.
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_escape) easy_escape;
  decltype(&curl_free) free_memory;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_wait) multi_wait;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_version_info) version_info;
  decltype(&curl_global_init) global_init;
};

// Set once libcurl is loaded and initialised; never reset.
std::atomic<const CurlFunctions*> g_loaded{nullptr};

// dlerror returns null when no error happened since it was last called. Callers therefore clear it
// before dlopen, so the text belongs to this attempt.
std::string CurlDlError() {
  const char* error = ::dlerror();
  return error != nullptr ? error : "unknown error";
}

// On a missing symbol, *function keeps its old value and *missing gets the name for the message.
template <typename Function>
bool ResolveCurl(void* library, const char* name, Function* function, std::string* missing) {
  void* address = ::dlsym(library, name);
  if (address == nullptr) {
    *missing = name;
    return false;
  }
  *function = reinterpret_cast<Function>(address);
  return true;
}

bool ResolveAllCurl(void* library, CurlFunctions* f, std::string* missing) {
  // && stops at the first missing symbol, so *missing names only that one.
  return ResolveCurl(library, "curl_easy_init", &f->easy_init, missing) &&
         ResolveCurl(library, "curl_easy_cleanup", &f->easy_cleanup, missing) &&
         ResolveCurl(library, "curl_easy_setopt", &f->easy_setopt, missing) &&
         ResolveCurl(library, "curl_easy_getinfo", &f->easy_getinfo, missing) &&
         ResolveCurl(library, "curl_easy_perform", &f->easy_perform, missing) &&
         ResolveCurl(library, "curl_easy_strerror", &f->easy_strerror, missing) &&
         ResolveCurl(library, "curl_easy_escape", &f->easy_escape, missing) &&
         ResolveCurl(library, "curl_free", &f->free_memory, missing) &&
         ResolveCurl(library, "curl_slist_append", &f->slist_append, missing) &&
         ResolveCurl(library, "curl_slist_free_all", &f->slist_free_all, missing) &&
         ResolveCurl(library, "curl_multi_init", &f->multi_init, missing) &&
         ResolveCurl(library, "curl_multi_cleanup", &f->multi_cleanup, missing) &&
         ResolveCurl(library, "curl_multi_add_handle", &f->multi_add_handle, missing) &&
         ResolveCurl(library, "curl_multi_remove_handle", &f->multi_remove_handle, missing) &&
         ResolveCurl(library, "curl_multi_perform", &f->multi_perform, missing) &&
         ResolveCurl(library, "curl_multi_wait", &f->multi_wait, missing) &&
         ResolveCurl(library, "curl_multi_info_read", &f->multi_info_read, missing) &&
         ResolveCurl(library, "curl_multi_setopt", &f->multi_setopt, missing) &&
         ResolveCurl(library, "curl_multi_strerror", &f->multi_strerror, missing) &&
         ResolveCurl(library, "curl_version_info", &f->version_info, missing) &&
         ResolveCurl(library, "curl_global_init", &f->global_init, missing);
}

// Loads and initialises libcurl; null, with the reason logged, when that fails. libcurl is never unloaded.
const CurlFunctions* Load() {
  // Static, so the table handed out stays valid for the whole process.
  static CurlFunctions functions;
  ::dlerror();
  // RTLD_NOW resolves every undefined symbol before dlopen returns, so an incomplete install fails
  // here rather than inside a later call.
  void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    LOG_ERROR(L"Cannot load " << kCurlLibrary << L", HTTP requests fail: " << Utf8ToWide(CurlDlError()));
    return nullptr;
  }
  std::string missing;
  // On failure the handle is closed again, since no pointer from it is kept.
  if (!ResolveAllCurl(library, &functions, &missing)) {
    LOG_ERROR(L"Cannot load " << kCurlLibrary << L", HTTP requests fail: " << Utf8ToWide(missing)
                              << L" is missing: " << Utf8ToWide(CurlDlError()));
    ::dlclose(library);
    return nullptr;
  }
  // Only this call, made once, runs libcurl's global initialisation, so it is safe even where libcurl
  // does not make it thread-safe.
  const CURLcode code = functions.global_init(CURL_GLOBAL_ALL);
  // On failure g_loaded stays null and every entry point takes its unloaded path. The error text
  // comes from easy_strerror, which was already resolved above.
  if (code != CURLE_OK) {
    LOG_ERROR(L"Cannot initialise " << kCurlLibrary << L", HTTP requests fail: "
                                    << functions.easy_strerror(code));
    return nullptr;
  }
  // CURLVERSION_NOW asks for the struct layout of the headers this file is built against.
  const curl_version_info_data* info = functions.version_info(CURLVERSION_NOW);
  LOG_DEBUG(
      L"Loaded " << kCurlLibrary << L" " << info->version
                 << ((info->features & CURL_VERSION_THREADSAFE) != 0
                         ? L""
                         : L"; its global initialisation is not thread-safe, the loader serialises it"));
  // The release store pairs with the acquire load in ReadCurlRuntimeVersion, so a reader that sees
  // the pointer also sees every filled field. The store comes last, after global initialisation,
  // so no reader calls into a libcurl still initialising.
  g_loaded.store(&functions, std::memory_order_release);
  return &functions;
}

const CurlFunctions* Functions() {
  // A function-local static is initialised once by the language rules, and concurrent first
  // callers wait for Load to finish. A null result is kept as well.
  static const CurlFunctions* const functions = Load();
  return functions;
}

// What curl_version_info gives when libcurl cannot be loaded.
curl_version_info_data* UnavailableVersionInfo() {
  // An empty, null-terminated list, so code walking protocols or feature_names stops at once.
  static const char* const kNone[] = {nullptr};
  // Built once, and every caller gets the same object. Its age is CURLVERSION_NOW, so callers may
  // read the fields of that age.
  static curl_version_info_data data = [] {
    curl_version_info_data info{};
    info.age = CURLVERSION_NOW;
    info.version = "unavailable";
    info.host = "";
    info.protocols = kNone;
#if LIBCURL_VERSION_NUM >= 0x075700
    // The field exists only in headers whose LIBCURL_VERSION_NUM reaches the value tested above.
    info.feature_names = kNone;
#endif
    return info;
  }();
  return &data;
}

// libcurl's options carry their argument's type in their number: a long, an object pointer, a function
// pointer, a curl_off_t or a blob pointer, by ranges of 10000. The argument is read by that type and passed
// on as it came. A function pointer travels as OptionCallback; libcurl reads it back as the option's own
// type, which has the same representation.
using OptionCallback = void (*)();

template <typename Handle, typename Option, typename Result>
Result ForwardOption(Result (*set)(Handle*, Option, ...), Handle* handle, Option option, va_list* args,
                     Result unknown_option) {
  // Integer division drops the low four digits. Option 10002 gives 10000, CURLOPTTYPE_OBJECTPOINT,
  // so a pointer is read. An option below 10000 gives 0, CURLOPTTYPE_LONG. 50001 gives 50000,
  // which matches no case.
  switch (static_cast<int>(option) / 10000 * 10000) {
    case CURLOPTTYPE_LONG:
      return set(handle, option, va_arg(*args, long));
    case CURLOPTTYPE_OBJECTPOINT:
      return set(handle, option, va_arg(*args, void*));
    case CURLOPTTYPE_FUNCTIONPOINT:
      return set(handle, option, va_arg(*args, OptionCallback));
    case CURLOPTTYPE_OFF_T:
      return set(handle, option, va_arg(*args, curl_off_t));
    case CURLOPTTYPE_BLOB:
      return set(handle, option, va_arg(*args, curl_blob*));
    default:
      // No va_arg here, so an unknown option's argument is never read with a guessed type.
      return unknown_option;
  }
}

}  // namespace

bool ReadCurlRuntimeVersion(CurlRuntimeVersion* version, std::string* error) {
  // The table may have been published by another thread's load; the acquire load sees it complete.
  if (const CurlFunctions* functions = g_loaded.load(std::memory_order_acquire)) {
    const curl_version_info_data* info = functions->version_info(CURLVERSION_NOW);
    // A null version text becomes an empty string.
    version->version = info->version != nullptr ? info->version : "";
    version->features = info->features;
    return true;
  }
  // Not loaded for good yet: open libcurl for this call only. Should a transfer load it meanwhile, the
  // two handles share the one copy, which stays.
  ::dlerror();
  // After a failed load this tries again from scratch, so *error holds the loader's current reason
  // for the file.
  void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = CurlDlError();
    return false;
  }
  decltype(&curl_version_info) version_info = nullptr;
  std::string missing;
  // Only curl_version_info is resolved; global initialisation is not run for this temporary
  // handle.
  const bool resolved = ResolveCurl(library, "curl_version_info", &version_info, &missing);
  if (resolved) {
    const curl_version_info_data* info = version_info(CURLVERSION_NOW);
    version->version = info->version != nullptr ? info->version : "";
    version->features = info->features;
  } else {
    *error = missing + " is missing: " + CurlDlError();
  }
  ::dlclose(library);
  // The text was copied into *version before dlclose above, so nothing points into the closed
  // library.
  return resolved;
}

// The variadic functions' last named parameter is an enum, as libcurl declares them. clang warns that
// va_start after a parameter of a promoted type is undefined in C++; the compilers and ABIs the project
// builds for find the variadic arguments by position alone, as they do in libcurl's own C code.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURL* curl_easy_init(void) {
  const CurlFunctions* f = Functions();
  // Null when libcurl could not be loaded, as libcurl itself returns on failure.
  return f != nullptr ? f->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  // Without libcurl no handle can have come from it, so there is nothing to clean up.
  if (const CurlFunctions* f = Functions()) f->easy_cleanup(curl);
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const CurlFunctions* f = Functions();
  // Returning before va_start leaves the caller's arguments unread.
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode code = ForwardOption(f->easy_setopt, curl, option, &args, CURLE_UNKNOWN_OPTION);
  va_end(args);
  return code;
}

// Every kind of information is returned through a pointer, whatever it points to.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const CurlFunctions* f = Functions();
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  // Exactly one argument is read and passed on unchanged, as a pointer.
  void* result = va_arg(args, void*);
  va_end(args);
  return f->easy_getinfo(curl, info, result);
}

CURLcode curl_easy_perform(CURL* curl) {
  const CurlFunctions* f = Functions();
  return f != nullptr ? f->easy_perform(curl) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const CurlFunctions* f = Functions();
  // kUnavailable is a static string, so callers may keep the pointer as they would keep libcurl's.
  return f != nullptr ? f->easy_strerror(code) : kUnavailable;
}

char* curl_easy_escape(CURL* curl, const char* text, int length) {
  const CurlFunctions* f = Functions();
  return f != nullptr ? f->easy_escape(curl, text, length) : nullptr;
}

void curl_free(void* p) {
  if (const CurlFunctions* f = Functions()) f->free_memory(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const CurlFunctions* f = Functions();
  return f != nullptr ? f->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const CurlFunctions* f = Functions()) f->slist_free_all(list);
}

CURLM* curl_multi_init(void) {
  const CurlFunctions* f = Functions();
  return f != nullptr ? f->multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const CurlFunctions* f = Functions();
  // No multi handle can exist without libcurl, hence CURLM_BAD_HANDLE.
  return f != nullptr ? f->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  const CurlFunctions* f = Functions();
  return f != nullptr ? f->multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  const CurlFunctions* f = Functions();
  return f != nullptr ? f->multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running_handles) {
  const CurlFunctions* f = Functions();
  return f != nullptr ? f->multi_perform(multi, running_handles) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wait(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* numfds) {
  const CurlFunctions* f = Functions();
  return f != nullptr ? f->multi_wait(multi, extra_fds, extra_nfds, timeout_ms, numfds) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* msgs_in_queue) {
  const CurlFunctions* f = Functions();
  if (f != nullptr) return f->multi_info_read(multi, msgs_in_queue);
  // Zero tells a loop that drains the message queue that nothing is left.
  if (msgs_in_queue != nullptr) *msgs_in_queue = 0;
  return nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const CurlFunctions* f = Functions();
  if (f == nullptr) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  // Multi options use the same type ranges, so the same decoding applies.
  const CURLMcode code = ForwardOption(f->multi_setopt, multi, option, &args, CURLM_UNKNOWN_OPTION);
  va_end(args);
  return code;
}

const char* curl_multi_strerror(CURLMcode code) {
  const CurlFunctions* f = Functions();
  return f != nullptr ? f->multi_strerror(code) : kUnavailable;
}

curl_version_info_data* curl_version_info(CURLversion age) {
  const CurlFunctions* f = Functions();
  // Never null, so callers may read version and protocols without checking.
  return f != nullptr ? f->version_info(age) : UnavailableVersionInfo();
}

}  // extern "C"

#if defined(__clang__)
#pragma clang diagnostic pop
#endif
