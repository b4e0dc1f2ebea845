// Feeds arbitrary bytes to the standard-input path: lossy UTF-8 decoding, then Command.parse.
// A parsed seek must carry a finite position.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line = text::decodeLossy(std::string_view(reinterpret_cast<const char*>(data), size));
    auto command = nowplaying::Command::parse(line);
    if (command) {
        if (auto* seek = std::get_if<nowplaying::Command::Seek>(&command->kind); seek && !std::isfinite(seek->position))
            std::abort();
    }
    return 0;
}
