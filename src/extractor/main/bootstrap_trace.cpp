/*
 * Keeps the current bootstrap step in one process-wide variable, which both the trace lines and
 * the failure report read.
 */
#include "extractor/main/bootstrap_trace.h"

#include <string>

#include "base/diagnostics.h"
#include "extractor/main/process_state.h"

namespace extractor {

namespace {
std::string_view g_phase = "command dispatch";
}  // namespace

void bootstrapTrace(std::string_view phase) {
    // Stored before the trace flag is tested, so a failure report names the right step with
    // tracing off too.
    g_phase = phase;
    if (!traceEnabled())
        return;
    std::string line = "Bootstrap trace: ";
    line += phase;
    line += '\n';
    base::writeDiagnostic(line);
}

std::string_view bootstrapPhase() { return g_phase; }

void reportBootstrapFailure(base::Error error) {
    std::string line = "Bootstrap install failed during ";
    line += g_phase;
    line += ": ";
    line += base::name(error);
    line += '\n';
    base::writeDiagnostic(line);
}

}  // namespace extractor
