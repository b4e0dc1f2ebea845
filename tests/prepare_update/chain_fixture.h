// Builds of a small application and the update server that publishes them, shared by the tests of
// the delta chain and the full download.
//
// Build n ("b<n>", version "<n>.0") is a bundle tree Lyra.app whose version.json names the
// server's base URL, archived by GNU tar. Consecutive builds share most of their bytes (one large
// data file with a small changed region), so patches between them are small. Patches are written
// by tests/support/zqpatch.py and full archives by the zstd tool, both independent of the
// extractor. Build 1 is installed by the real self-extraction install into a sandbox HOME.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extractor_main/run_program.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace chain_test {

inline const std::string kIdentifier = "com.example.lyra";
inline const std::string kTransaction = "00112233445566778899aabbccddeeff";

std::string hashOf(int build);
std::string versionOf(int build);
std::string patchName(int fromBuild);
std::string fullName(int build);

// Builds, patches and full archives, made once per test program on first use.
class Artifacts {
public:
    Artifacts(const testing_support::UpdateServer& server);

    std::string baseUrl() const { return m_baseUrl; }
    // The bundle tree of build n (its Lyra.app folder) and its tar.
    std::string tree(int build);
    std::string tar(int build);
    std::string zst(int build);
    std::string patch(int from, int to);
    // A patch to build `to` made from a build that is not build 1 but carries its label: build 1's
    // archive with build `to`'s data file.
    std::string forgedPatchFromBuild1(int to);
    std::uint64_t tarSize(int build);
    std::string tarSha256(int build);
    const testing_support::TempDir& dir() const { return m_dir; }

private:
    testing_support::TempDir m_dir;
    std::string m_baseUrl;
    std::map<int, bool> m_built;
};

// One sandbox HOME with build 1 installed, and the request for a target build.
class Sandbox {
public:
    Sandbox(Artifacts& artifacts, const testing_support::UpdateServer& server);

    std::string home() const { return m_dir / "home"; }
    std::string apps() const { return m_dir / "Applications"; }
    std::string bundle() const { return apps() + "/Lyra.app"; }
    std::string channelRoot() const { return home() + "/Library/Application Support/" + kIdentifier + "/stable"; }
    std::string selfExtraction() const { return channelRoot() + "/self-extraction"; }
    std::string stage(int build) const { return bundle() + ".prepared-" + hashOf(build); }
    std::string working() const { return bundle() + ".prepare-" + kTransaction; }
    std::string requestPath() const { return channelRoot() + "/.ferrowick-prepare-" + kTransaction + ".json"; }
    std::string recordPath() const { return selfExtraction() + "/.ferrowick-prepared-update.json"; }
    std::string recipePath(int build) const { return selfExtraction() + "/" + hashOf(build) + ".recipe.json"; }
    const testing_support::TempDir& dir() const { return m_dir; }

    // Installs build 1 with the extractor's self-extraction install.
    void install();
    // Writes the request for build target; tar_sha256 replaced when given. With
    // ArchiveFields::Absent the request carries neither tar_size nor tar_sha256.
    enum class ArchiveFields { Given, Absent };
    void writeRequest(int target, const std::string& tarSha256 = {}, ArchiveFields fields = ArchiveFields::Given);
    std::vector<std::string> environment() const;
    testing_support::ProgramRun prepare() const;
    // The exact record a successful preparation of build target writes.
    std::string expectedRecord(int target) const;

private:
    Artifacts& m_artifacts;
    const testing_support::UpdateServer& m_server;
    testing_support::TempDir m_dir;
};

// The fallback line for an error name.
std::string fallbackLine(const std::string& error);

// Routes for a patch of each (from, to) pair and the full archives of the given builds.
nlohmann::json routes(Artifacts& artifacts, const std::vector<std::pair<int, int>>& patches,
                      const std::vector<int>& full);

// The paths requested since the given count of requests.
std::vector<std::string> requestedPaths(const testing_support::UpdateServer& server, std::size_t since);

}  // namespace chain_test
