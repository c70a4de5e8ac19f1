// Last-resort reports to the system log (syslog(3), priority 67: facility uucp, severity error), for
// failures that the program's own log may not show. Callable from any thread; keeps no state.
#pragma once

// The text is passed with the format "%s", so it is never interpreted. Reports no failure.
void ReportToSystemLog(const char* text);

// Converts the text to UTF-8 (dropping surrogates and units above 0x10FFFF) and reports it.
void ReportToSystemLog(const wchar_t* text);

// Reports the text, then calls std::terminate. Does not return.
[[noreturn]] void ReportToSystemLogAndTerminate(const char* text);
