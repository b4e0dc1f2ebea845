// Process-wide state of the extractor, set once by the entry before any role runs and kept until
// exit: the I/O context, the environment map, the trace flag and the failure-presented flag.
// Everything here is used from the main thread only.
#pragma once

#include "platform/io_context.h"
#include "platform/process_startup.h"
#include "platform/worker_pool.h"

namespace extractor {

void setProcessContext(platform::IoContext& io, const platform::EnvironmentMap& environment);
// Before setProcessContext: the real context and an empty map.
platform::IoContext& processIo();
const platform::EnvironmentMap& processEnvironment();

// The worker pool that runs the I/O context's concurrent tasks; null until start-up made it.
void setProcessWorkerPool(platform::WorkerPool* pool);
platform::WorkerPool* processWorkerPool();

// Trace lines of the bootstrap command ("Bootstrap trace: ...").
bool traceEnabled();
void setTraceEnabled(bool enabled);

// Set once a failure has been shown to the user; later generic failures then show nothing.
bool failurePresented();
void setFailurePresented(bool presented);

}  // namespace extractor
