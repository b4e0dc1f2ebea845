/*
 * Keeps the process-wide settings in one function-local static that the setters write and the
 * getters read. Only pointers are stored, so the context, environment and pool passed in must
 * outlive every later use through the getters.
 */
#include "extractor/main/process_state.h"

namespace extractor {

namespace {

struct ProcessState {
    platform::IoContext* io = nullptr;
    const platform::EnvironmentMap* environment = nullptr;
    platform::WorkerPool* pool = nullptr;
    bool trace = false;
    bool failurePresented = false;
};

ProcessState& state() {
    static ProcessState value;
    return value;
}

}  // namespace

void setProcessContext(platform::IoContext& io, const platform::EnvironmentMap& environment) {
    state().io = &io;
    state().environment = &environment;
}

platform::IoContext& processIo() {
    return state().io != nullptr ? *state().io : platform::IoContext::process();
}

const platform::EnvironmentMap& processEnvironment() {
    // Static because a reference to it is returned and must stay valid after the call.
    static const platform::EnvironmentMap empty;
    return state().environment != nullptr ? *state().environment : empty;
}

void setProcessWorkerPool(platform::WorkerPool* pool) { state().pool = pool; }
platform::WorkerPool* processWorkerPool() { return state().pool; }

bool traceEnabled() { return state().trace; }
void setTraceEnabled(bool enabled) { state().trace = enabled; }

bool failurePresented() { return state().failurePresented; }
void setFailurePresented(bool presented) { state().failurePresented = presented; }

}  // namespace extractor
