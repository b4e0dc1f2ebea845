// Diagnostics of the uninstall manager's bootstrap command: the step under way, announced as a
// trace line when tracing is on, and the one line that reports a failed bootstrap.
#pragma once

#include <string_view>

#include "base/error.h"

namespace extractor {

// Records phase as the step under way (the text must outlive the process: pass a literal) and,
// with tracing on, writes "Bootstrap trace: <phase>".
void bootstrapTrace(std::string_view phase);

// The step under way; "command dispatch" until the first bootstrapTrace.
std::string_view bootstrapPhase();

// Writes "Bootstrap install failed during <phase>: <ErrorName>" whatever the trace flag says.
void reportBootstrapFailure(base::Error error);

}  // namespace extractor
