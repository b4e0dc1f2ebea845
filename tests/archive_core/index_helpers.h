// Shared helpers of the archive tests: indexing bytes held in memory, and a destination folder
// with a sentinel beside it so tests can show that nothing was written outside.
#pragma once

#include <gtest/gtest.h>

#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "extractor/archive_recipe/tar_indexer.h"
#include "platform/byte_reader.h"
#include "platform/io_context.h"
#include "support/temp_dir.h"

namespace tar_test {

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

inline base::Result<archive_recipe::Owned> indexBytes(std::string_view bytes,
                                                       std::optional<std::uint64_t> expectedSize = std::nullopt,
                                                       archive_recipe::ExtractTarget* target = nullptr) {
    platform::MemoryReader reader(asBytes(bytes));
    return archive_recipe::indexStream(std::pmr::get_default_resource(), reader,
                                       archive_recipe::IndexOptions{expectedSize}, target);
}

inline std::string errorName(const base::Result<archive_recipe::Owned>& result) {
    return result ? std::string("success") : std::string(base::name(result.error()));
}

// Lists every path below a folder (find's output, sorted), for comparing trees.
inline std::string listTree(const std::string& path) {
    std::string command = "cd '" + path + "' && find . -mindepth 1 | LC_ALL=C sort";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// A temporary folder holding "dest" (the extraction destination) and "outside" (a sentinel file
// that every hostile archive aims at).
class Sandbox {
public:
    Sandbox() {
        testing_support::makeDirs(m_dir / "dest");
        testing_support::writeFile(m_dir / "outside", "sentinel");
        m_dest = platform::UniqueFd(::open((m_dir / "dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        m_target.io = &platform::IoContext::process();
        m_target.destination_dir = m_dest.get();
    }
    archive_recipe::ExtractTarget& target() { return m_target; }
    std::string path(std::string_view relative) const { return m_dir / relative; }
    // Nothing but "dest" and the untouched sentinel stands beside the destination.
    bool outsideUntouched() const {
        if (testing_support::readFile(m_dir / "outside") != "sentinel")
            return false;
        std::string all = listTree(m_dir.path());
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            std::string_view line(all.data() + start, end - start);
            if (line != "./outside" && line != "./dest" && line.substr(0, 7) != "./dest/")
                return false;
            start = end + 1;
        }
        return true;
    }

private:
    testing_support::TempDir m_dir;
    platform::UniqueFd m_dest;
    archive_recipe::ExtractTarget m_target;
};

}  // namespace tar_test
