// The extractor's entry: decides which role the process plays from its command line, its
// environment and its own file name, runs that role and returns its result. The start-up code
// (startup.h) turns the result into the exit status and the error line.
//
// Dispatch, first match wins: FERROWICK_BOOTSTRAP_TRACE present turns tracing on; no program
// name is InvalidArguments; "--prepare-update" <request> "--quiet" prepares an update;
// "--apply-update" <plan> "--quiet" applies one (any other shape after either option is
// InvalidArguments); FERROWICK_INSTALLER_UI_PREVIEW "all" or "error" runs the window preview
// (any other value is InvalidInstallerUiPreview); a program file named "uninstall" runs the
// uninstall manager with at most four arguments; anything else runs the self-extraction install.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extractor/main/installer_preview.h"
#include "platform/io_context.h"
#include "platform/process_startup.h"

namespace extractor {

// What each role runs; tests replace entries to see which role the dispatch chose.
struct RoleTable {
    std::function<base::Result<void>(std::string_view requestPath)> prepareUpdate;
    std::function<base::Result<void>(std::string_view planPath)> applyUpdate;
    std::function<base::Result<void>(PreviewMode mode)> preview;
    // The arguments after the program name, at most four.
    std::function<base::Result<void>(std::span<const std::string> arguments)> uninstallManager;
    std::function<base::Result<void>()> install;
};

// The roles of this program.
const RoleTable& defaultRoles();

struct Init {
    // The program name followed by the arguments; empty when the system gave none.
    std::span<const std::string> arguments;
    const platform::EnvironmentMap& environment;
    platform::IoContext& io;
    const RoleTable& roles = defaultRoles();
};

// Stores the I/O context and the environment as the process-wide ones, then dispatches.
base::Result<void> main(const Init& init);

// The uninstall manager's command dispatch: parses the arguments and runs the command; a failed
// bootstrap is reported on its own line before its error is returned.
base::Result<void> runUninstallManager(std::span<const std::string> arguments);

}  // namespace extractor
