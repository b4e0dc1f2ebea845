// The uninstall manager's command grammar.
#include "extractor/main/uninstall_manager.h"

namespace extractor {

using base::Error;
using base::Result;

namespace {

// Two adjacent flags of the same type: quiet comes first, deleteData second, and swapping them
// compiles without complaint.
MacosManagerCommand uninstallCommand(bool quiet, bool deleteData) {
    MacosManagerCommand command;
    command.kind = MacosManagerCommand::Kind::Uninstall;
    command.quiet = quiet;
    command.deleteData = deleteData;
    return command;
}

}  // namespace

Result<MacosManagerCommand> parseMacosManagerCommand(std::span<const std::string> arguments) {
    // Matches the whole argument list, word for word and in order. The size comparison comes
    // first, which keeps the indexing below within range.
    auto is = [&](std::initializer_list<std::string_view> expected) {
        if (arguments.size() != expected.size())
            return false;
        std::size_t index = 0;
        for (std::string_view word : expected) {
            if (arguments[index++] != word)
                return false;
        }
        return true;
    };

    // Without "--quiet" deleteData starts out false.
    if (arguments.empty() || is({"--uninstall"}))
        return uninstallCommand(false, false);
    if (is({"--uninstall", "--quiet"}) || is({"--quiet"}))
        return uninstallCommand(true, false);
    // Data is deleted without a question only when asked for quietly; the question decides it
    // otherwise.
    if (is({"--uninstall", "--quiet", "--delete-data"}) || is({"--quiet", "--delete-data"}))
        return uninstallCommand(true, true);
    if (is({"--refresh-metadata", "--quiet"})) {
        MacosManagerCommand command;
        command.kind = MacosManagerCommand::Kind::RefreshMetadata;
        return command;
    }
    // The path is free text, so the exact matcher cannot be used; the size test must stay first
    // because it guards the three index accesses. An empty path is refused.
    if (arguments.size() == 3 && arguments[0] == "--bootstrap-install" && !arguments[1].empty() &&
        arguments[2] == "--quiet") {
        MacosManagerCommand command;
        command.kind = MacosManagerCommand::Kind::BootstrapInstall;
        command.rootPath = arguments[1];
        return command;
    }
    // Order counts: "--delete-data" before "--quiet" ends here, as does "--refresh-metadata"
    // alone.
    return base::fail(Error::InvalidArguments);
}

}  // namespace extractor
