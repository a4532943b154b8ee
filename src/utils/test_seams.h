// Addresses that tests move to their loopback peers: the telemetry upload
// and web consent addresses, the certificate authorities trusted for them,
// the documentation site's origin (which also bounds what the docs fetch
// may read) and the two graph addresses of the simulator update; and waits
// that tests shorten: how long the agent server waits for a client that
// takes none of its answers, and how long a file lock waits for a holder
// that does not let go.
//
// The shipped programs install nothing here: every lookup answers nothing
// and the build settings hold. Test builds (the unit tests and the programs'
// test builds) link the test seam (utils/tests/test_seams.cpp), which
// installs a reader of its own environment when the program starts.
//
// Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace qlix_lib::utils::test_seams {

enum class Seam {
  TelemetryUploadUrl,   // the whole upload address
  ConsentUrl,           // the web consent address, before "?machine_id="
  TelemetryCaFile,      // a certificate file trusted for both
  DocsSiteOrigin,       // the documentation site's origin
  DorqAccountGraphUrl,  // the whole address of the simulator update's token exchange
  DorqStoreGraphUrl,    // the whole address of the simulator update's package query
  McpOutputStallMs,     // the agent server's output stall limit, in milliseconds
  FileLockWaitMs,       // how long a file lock waits for its holder, in milliseconds
};

using Reader = std::optional<std::string> (*)(Seam seam);

// Installs the reader (test builds only; null removes it).
void install(Reader reader);

// What the installed reader answers for `seam`; nothing without one, or for
// an empty answer.
std::optional<std::string> value(Seam seam);

}  // namespace qlix_lib::utils::test_seams
