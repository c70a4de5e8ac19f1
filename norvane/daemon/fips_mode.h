// OpenSSL's FIPS mode, switched through the provider interface of OpenSSL 3.
#pragma once

#include <string>

// How the configuration asks for FIPS mode: [server] ssl_fips_mode absent (on by default), set to 1, or
// set to 0.
enum class FipsRequest { kDefaultOn, kOn, kOff };

// Switches FIPS mode as asked and logs the outcome. kOn that fails (no FIPS provider can be loaded, or
// it cannot be made the default) writes the reason to the system log and ends the process. kDefaultOn
// that fails logs one warning per process that FIPS mode is not available and carries on without it,
// OpenSSL's default provider in place as if FIPS mode had never been asked for.
// kOff turns FIPS mode off when it is on; a failure is only logged. Call from one thread at a time.
void SetFipsMode(FipsRequest request);

// True when FIPS properties are the default of the process's library context.
bool IsFipsModeOn();
