/*
 * Sends reports to syslog(3) at one fixed priority; the wide overload converts to UTF-8 and passes
 * the result to the narrow one.
 */
#include "common/utils/system_log.h"

#include <syslog.h>

#include <cwchar>
#include <exception>

#include "common/utils/text_conv.h"

namespace {
constexpr int kSystemLogPriority = LOG_UUCP | LOG_ERR;
// Pins the combined value to 67.
static_assert(kSystemLogPriority == 67, "uucp facility with error severity");
}  // namespace

void ReportToSystemLog(const char* text) { ::syslog(kSystemLogPriority, "%s", text); }

void ReportToSystemLog(const wchar_t* text) {
  const UTF8String utf8 = WideToUtf8(text, std::wcslen(text));
  ReportToSystemLog(utf8.c_str());
}

void ReportToSystemLogAndTerminate(const char* text) {
  ReportToSystemLog(text);
  std::terminate();
}
