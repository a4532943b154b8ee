// The test seam: linked into the unit tests and the programs' test builds,
// never into the shipped qlix and nuvik-dev-mcp. It answers the seams from
// the environment, read at each lookup (tests set the variables as they go).
#include "utils/test_seams.h"

#include "utils/platform.h"

namespace qlix_lib::utils::test_seams {
namespace {

const char* variable(Seam seam) {
  switch (seam) {
    case Seam::TelemetryUploadUrl: return "DEVTELEMETRY_UPLOAD_URL";
    case Seam::ConsentUrl: return "DEVTELEMETRY_CONSENT_URL";
    case Seam::TelemetryCaFile: return "DEVTELEMETRY_CA_FILE";
    case Seam::DocsSiteOrigin: return "QLIX_ENDPOINT_DOCS_SITE_URL";
    case Seam::DorqAccountGraphUrl: return "QLIX_TEST_DORQ_ACCOUNT_GRAPH_URL";
    case Seam::DorqStoreGraphUrl: return "QLIX_TEST_DORQ_STORE_GRAPH_URL";
    case Seam::McpOutputStallMs: return "QLIX_TEST_MCP_OUTPUT_STALL_MS";
    case Seam::FileLockWaitMs: return "QLIX_TEST_FILE_LOCK_WAIT_MS";
  }
  return "";
}

std::optional<std::string> from_environment(Seam seam) { return platform::env_var(variable(seam)); }

[[maybe_unused]] const bool kInstalled = (install(&from_environment), true);

}  // namespace
}  // namespace qlix_lib::utils::test_seams
