// The exported entries of both builds: run the helper inside the calling process, with the
// mode taken from VELDRA_NOWPLAYING_MODE. The two arguments are ignored.
#include "runner.h"

#define VNP_EXPORT extern "C" __attribute__((visibility("default")))

VNP_EXPORT void vnp_run(void*, void*) { nowplaying::runHelper(nowplaying::Runner::fromEnvironment()); }

VNP_EXPORT void vnpRun(void*, void*) { nowplaying::runHelper(nowplaying::Runner::fromEnvironment()); }
