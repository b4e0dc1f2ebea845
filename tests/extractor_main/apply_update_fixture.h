// An installation below a sandbox HOME with an update ready to apply: the installed bundle, its
// uninstall manager and manifest, the payload of the new build (a retained tar made by GNU tar for
// schema 1; a prepared stage with its recipe and prepared-update record for schema 2), the helper
// copy of the extractor and the update plan. The plan is kept as a list of keys with raw JSON
// values so that tests can change, drop or add keys before writing it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support {

struct UpdateSandbox {
    explicit UpdateSandbox(int schema, std::uint32_t parentPid = 999999);

    TempDir dir;
    int schema;
    std::string txid = "0123456789abcdef0123456789abcdef";
    std::string identifier = "com.example.app";
    std::string channel = "stable";
    std::string displayName = "Example App";
    std::string oldVersion = "1.0.0", oldHash = "b1";
    std::string newVersion = "2.0.0", newHash = "b2";

    std::string home, root, selfExtraction, apps, bundle, planPath, resultPath, helper, sysroot, toolLog;
    std::string stage;       // schema 1: the update stage; schema 2: the prepared stage
    std::string payload;     // the retained tar or the recipe file
    std::string recipeSha256;
    std::string newTree;     // the new bundle as built, for comparison

    std::vector<std::pair<std::string, std::string>> plan;

    // Schema 2: makes the prepared stage, the recipe file and the record again, as a rerun of
    // preparation would (a stage that is there is replaced).
    void prepareAgain();

    void set(const std::string& key, const std::string& rawJson);
    void erase(const std::string& key);
    std::string planText() const;
    void writePlan() const;
    void writePlan(const std::string& text) const;

    // HOME, MACOS_SYSTEM_ROOT, PATH with the stand-in tools, and the tools' shared log.
    std::vector<std::string> environment() const;
    // The result document expected for this plan.
    std::string expectedResult(bool success, const std::string& phase, const std::string& message) const;
    // The manifest's install nonce and version.
    std::string manifestField(const std::string& key) const;
    // Lines of the stand-in tools' log.
    std::vector<std::string> toolCalls() const;
    // Runs verifyTree of the new build's recipe against the folder; "ok" or the error's name.
    std::string verifyNewBundle(const std::string& folder) const;
    std::string verifyAgainst(const std::string& folder, const std::string& recipeFile) const;
    // "old" or "new" when the folder is that complete bundle, "absent", or "broken".
    std::string bundleAt(const std::string& folder) const;
};

// Writes a bundle of the given build at path.
void makeUpdateBundle(const std::string& path, const UpdateSandbox& sandbox, const std::string& version,
                      const std::string& hash);

std::string jsonQuote(const std::string& text);

// The pid of a process that has ended and been reaped: an application that has already exited.
std::uint32_t goneProcess();

}  // namespace testing_support
