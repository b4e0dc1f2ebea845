/*
 * Sets up the process-wide state, picks one role and runs it through the table in Init, so the
 * dispatch itself does no update, install or uninstall work. The checks run in a fixed order:
 * update options, then the preview variable, then the executable's own name, with the install as
 * the fallback. A check that matches decides the outcome, so a malformed command ends in an error
 * instead of falling through to an install.
 */
#include "extractor/main/entry.h"

#include "base/lexical_path.h"
#include "extractor/main/apply_update_manager.h"
#include "extractor/main/bootstrap_trace.h"
#include "extractor/main/prepare_update_role.h"
#include "extractor/main/process_state.h"
#include "extractor/main/self_extraction_install.h"
#include "extractor/main/uninstall_manager.h"

namespace extractor {

namespace {

using base::Error;
using base::Result;

// The executable path is taken into a buffer of this size; a longer one is refused.
constexpr std::size_t kExecutablePathBufferBytes = 1024;
// Four arguments still pass this limit and are then refused by parseMacosManagerCommand, whose
// longest form has three words.
constexpr std::size_t kMaxManagerArguments = 4;

// "<option> <path> --quiet" and nothing else; the path is taken as it is, even empty.
Result<std::string_view> modePath(std::span<const std::string> arguments) {
    // The program name counts too: program, option, path and "--quiet" make four, with the path at
    // index 2.
    if (arguments.size() != 4 || arguments[3] != "--quiet")
        return base::fail(Error::InvalidArguments);
    // The view points into the caller's argument string, which must outlive the role's run.
    return std::string_view(arguments[2]);
}

}  // namespace

const RoleTable& defaultRoles() {
    static const RoleTable roles{
        .prepareUpdate = [](std::string_view path) { return runPrepareUpdate(path); },
        .applyUpdate = [](std::string_view path) { return runApplyUpdateManager(path); },
        .preview = [](PreviewMode mode) { return runInstallerUiPreview(mode, processIo()); },
        .uninstallManager = [](std::span<const std::string> arguments) { return runUninstallManager(arguments); },
        .install = [] { return runSelfExtractionInstall(); },
    };
    return roles;
}

Result<void> main(const Init& init) {
    // Must precede the dispatch, since the default preview role fetches its I/O context through
    // processIo().
    setProcessContext(init.io, init.environment);
    setTraceEnabled(init.environment.contains("FERROWICK_BOOTSTRAP_TRACE"));

    std::span<const std::string> arguments = init.arguments;
    if (arguments.empty())
        return base::fail(Error::InvalidArguments);

    if (arguments.size() > 1 && arguments[1] == "--prepare-update")
        return init.roles.prepareUpdate(TRY(modePath(arguments)));
    if (arguments.size() > 1 && arguments[1] == "--apply-update")
        return init.roles.applyUpdate(TRY(modePath(arguments)));

    if (auto value = init.environment.get("FERROWICK_INSTALLER_UI_PREVIEW")) {
        auto mode = previewModeFromValue(*value);
        if (!mode)
            return base::fail(Error::InvalidInstallerUiPreview);
        return init.roles.preview(*mode);
    }

    std::string executable = TRY(init.io.executablePath());
    if (executable.size() > kExecutablePathBufferBytes)
        return base::fail(Error::NameTooLong);
    // The name comes from the executable's path, not from arguments[0], which whoever starts the
    // process can choose.
    if (base::lastComponent(executable) == "uninstall") {
        // Dropping the program name is valid because an empty argument list has already returned
        // above.
        std::span<const std::string> managerArguments = arguments.subspan(1);
        if (managerArguments.size() > kMaxManagerArguments)
            return base::fail(Error::InvalidArguments);
        return init.roles.uninstallManager(managerArguments);
    }
    return init.roles.install();
}

Result<void> runUninstallManager(std::span<const std::string> arguments) {
    MacosManagerCommand command = TRY(parseMacosManagerCommand(arguments));
    switch (command.kind) {
    case MacosManagerCommand::Kind::Uninstall:
        return uninstallMacos(command.deleteData, command.quiet);
    case MacosManagerCommand::Kind::RefreshMetadata:
        return refreshMacosUninstallMetadata();
    case MacosManagerCommand::Kind::BootstrapInstall: {
        Result<void> result = bootstrapMacosInstall(command.rootPath);
        if (!result)
            reportBootstrapFailure(result.error());
        return result;
    }
    }
    // Reached only if kind holds a value outside the three cases.
    return base::fail(Error::InvalidArguments);
}

}  // namespace extractor
