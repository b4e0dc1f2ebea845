// A preview of the installer window that reads and writes no file: an install's phases with
// their progress over about two seconds, then either a failure ("error") or a success followed by
// the uninstall question ("all"). Without a display it shows the terminal form of the progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "extractor/main/installer_window.h"
#include "platform/io_context.h"

namespace extractor {

enum class PreviewMode : std::uint8_t { All, Error };

// "all" or "error", exactly; anything else is none.
std::optional<PreviewMode> previewModeFromValue(std::string_view value);

// The sleeps between reports go through io.
base::Result<void> runInstallerUiPreview(PreviewMode mode, platform::IoContext& io,
                                         InstallerWindow& window = nativeInstallerWindow());

}  // namespace extractor
