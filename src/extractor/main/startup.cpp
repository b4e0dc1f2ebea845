/*
 * Carries the process from main's raw arguments to its exit status. A failed start-up and a failed
 * entry both end in exitWith, so they are reported alike. runProcess owns the worker pool and
 * lends it out through a process-wide pointer, which is set only while the pool is alive.
 */
#include "extractor/main/startup.h"

#include <unistd.h>

#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "extractor/main/entry.h"
#include "extractor/main/process_state.h"
#include "platform/io_context.h"
#include "platform/process_startup.h"
#include "platform/worker_pool.h"

namespace extractor {

namespace {

int exitWith(const base::Result<void>& result, const platform::EnvironmentMap& environment) {
    if (result)
        return 0;
    base::EnvironmentLookup lookup = [&environment](std::string_view name) -> std::optional<std::string> {
        auto value = environment.get(name);
        if (!value)
            return std::nullopt;
        return std::string(*value);
    };
    bool colour = base::colorEnabled(STDERR_FILENO, lookup);
    base::writeDiagnostic(exitLine(result.error(), colour ? ExitLineStyle::Colour : ExitLineStyle::Plain));
    return 1;
}

// Stops at the first failure, so no worker thread starts unless both signal steps succeeded.
base::Result<std::unique_ptr<platform::WorkerPool>> startProcess(platform::IoContext& io) {
    TRY(platform::installAlternateSignalStack());
    TRY(platform::installQuietSignalHandlers());
    return platform::WorkerPool::create(platform::pooledWorkerCount(io.logicalProcessorCount()));
}

}  // namespace

std::string exitLine(base::Error error, ExitLineStyle style) {
    std::string line;
    // The last escape resets the style, so the error name prints in the terminal's default look.
    if (style == ExitLineStyle::Colour)
        line = "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m\x1b[1m: \x1b[0m";
    else
        line = "error: ";
    // In plain style, InstallationBusy gives "error: InstallationBusy" and a newline.
    line += base::name(error);
    line += '\n';
    return line;
}

int runProcess(int argc, char** argv, char** envp) {
    platform::IoContext& io = platform::IoContext::process();
    platform::EnvironmentMap environment = platform::EnvironmentMap::fromEnvp(envp);

    auto pool = startProcess(io);
    if (!pool)
        return exitWith(base::fail(pool.error()), environment);
    setProcessWorkerPool(pool->get());

    std::vector<std::string> arguments;
    // Stops at a null entry even if argc is larger.
    for (int i = 0; i < argc && argv[i] != nullptr; ++i)
        arguments.emplace_back(argv[i]);

    base::Result<void> result = extractor::main(Init{arguments, environment, io});
    int status = exitWith(result, environment);

    // Withdrawn before shutdown, so later lookups cannot obtain a stopping pool.
    setProcessWorkerPool(nullptr);
    (*pool)->shutdown();
    return status;
}

}  // namespace extractor
