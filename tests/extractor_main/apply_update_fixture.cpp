#include "extractor_main/apply_update_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory_resource>
#include <sstream>

#include "base/sha256.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/tar_indexer.h"
#include "extractor/archive_recipe/verify_tree.h"
#include "extractor/main/uninstall_manifest.h"
#include "extractor/prepare_update/prepared_record.h"
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "platform/io_context.h"

extern char** environ;

namespace testing_support {

// Gives the id of a process that has already ended, for plans whose application is no longer
// running. The child must be reaped here, because a zombie would still count as existing.
std::uint32_t goneProcess() {
    pid_t pid = -1;
    const char* argv[] = {"true", nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "true", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

// Escapes only quotes and backslashes, so the text must hold no control characters: a newline
// would go through as it is and make the JSON invalid.
std::string jsonQuote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The version is written into several files, which is what makes two builds distinguishable. The
// fill of data.bin depends only on the length of the version: "2.0.0" has five characters and
// gives 10000 times 'f', as would any other version of that length.
void makeUpdateBundle(const std::string& path, const UpdateSandbox& s, const std::string& version,
                      const std::string& hash) {
    makeDirs(path + "/Contents/MacOS");
    makeDirs(path + "/Contents/Resources");
    makeDirs(path + "/bin");
    writeFile(path + "/Contents/Info.plist", "<plist>" + version + "</plist>\n");
    writeFile(path + "/Contents/MacOS/launcher", "#!/bin/sh\nexit 0\n", 0755);
    // Tests read this text at the channel root to tell which build's manager is installed there.
    writeFile(path + "/Contents/Resources/uninstall", "manager " + version + "\n", 0755);
    writeFile(path + "/Contents/Resources/version.json",
              "{\"identifier\":" + jsonQuote(s.identifier) + ",\"name\":\"Example\",\"displayName\":" +
                  jsonQuote(s.displayName) + ",\"channel\":" + jsonQuote(s.channel) + ",\"version\":" +
                  jsonQuote(version) + ",\"hash\":" + jsonQuote(hash) + "}");
    writeFile(path + "/bin/launcher", "launcher " + version + "\n", 0755);
    // Larger than the tar reader's window, so its data crosses several refills.
    writeFile(path + "/Contents/Resources/data.bin", std::string(10000, static_cast<char>('a' + version.size())));
}

namespace {

// Indexes the tar at tarPath; with destination, extracts it there too. The recipe's text.
std::string indexTar(const std::string& tarPath, const std::string* destination) {
    auto& io = platform::IoContext::process();
    auto tar = io.openRead(AT_FDCWD, tarPath, platform::Follow::Yes);
    EXPECT_TRUE(tar);
    platform::FileReader reader(io, tar->get());
    archive_recipe::ExtractTarget target;
    platform::UniqueFd dest;
    // The target holds only the raw descriptor, so dest is declared outside this block to keep the
    // folder open until indexing has finished.
    if (destination) {
        dest = *io.openDir(AT_FDCWD, *destination, platform::Follow::Yes);
        target.io = &io;
        target.destination_dir = dest.get();
    }
    auto owned = archive_recipe::indexStream(std::pmr::new_delete_resource(), reader, {},
                                             destination ? &target : nullptr);
    EXPECT_TRUE(owned) << base::name(owned.error());
    platform::MemoryWriter text;
    EXPECT_TRUE(archive_recipe::stringifyRecipe(owned->recipe(), text));
    EXPECT_TRUE(text.flush());
    return text.take();
}

}  // namespace

// The order matters: paths come first, then the installed old build, the new build's tar, the
// payload and the plan that refers to them. The umask applies to the whole process and keeps file
// modes independent of the user's own setting. Failed expectations are reported but do not stop
// the construction.
UpdateSandbox::UpdateSandbox(int schemaVersion, std::uint32_t parentPid) : schema(schemaVersion) {
    ::umask(022);
    home = dir / "home";
    root = home + "/Library/Application Support/" + identifier + "/" + channel;
    selfExtraction = root + "/self-extraction";
    apps = dir / "Applications";
    bundle = apps + "/Example.app";
    planPath = root + "/.ferrowick-update-" + txid + ".json";
    resultPath = root + "/.ferrowick-update-" + txid + ".result.json";
    helper = root + "/ferrowick-update-" + txid;
    sysroot = dir / "system";
    toolLog = dir / "tools.log";
    makeDirs(selfExtraction);
    makeDirs(apps);
    makeDirs(sysroot + "/usr/bin");
    EXPECT_EQ(::symlink((std::string(STANDIN_TOOLS_DIR) + "/open").c_str(), (sysroot + "/usr/bin/open").c_str()), 0);

    makeUpdateBundle(bundle, *this, oldVersion, oldHash);
    extractor::MacosInstallIdentity identity{identifier, displayName, channel, oldHash, std::string(channel)};
    auto installed = extractor::installMacosUninstallManagerAtRoot(platform::IoContext::process(), root, bundle,
                                                                   bundle, identity);
    EXPECT_TRUE(installed) << base::name(installed.error());
    // The helper is a copy of the real extractor under the transaction's name, so tests run the
    // actual program.
    writeFile(helper, readFile(EXTRACTOR_PATH), 0755);

    newTree = dir / "build/Example.app";
    makeUpdateBundle(newTree, *this, newVersion, newHash);
    std::string tarPath = dir / "new.tar";
    // With -C the member names start at Example.app and carry nothing of the temporary path. The
    // shell quoting requires that path to be free of single quotes.
    EXPECT_EQ(runShell("tar -C '" + dir.path() + "/build' --format=ustar -cf '" + tarPath + "' Example.app"), 0);

    // Values are raw JSON, which is why strings go through jsonQuote and numbers do not. A test
    // can thus give a member a value of the wrong type.
    plan = {
        {"schema_version", std::to_string(schema)},
        {"transaction_id", jsonQuote(txid)},
        {"identifier", jsonQuote(identifier)},
        {"channel", jsonQuote(channel)},
        {"platform", "\"macos\""},
        {"arch", "\"arm64\""},
        {"version", jsonQuote(newVersion)},
        {"hash", jsonQuote(newHash)},
        {"channel_root", jsonQuote(root)},
        {"app_bundle_path", jsonQuote(bundle)},
        {"result_path", jsonQuote(resultPath)},
        {"parent_pid", std::to_string(parentPid)},
    };
    // Schema 1 hands over the tar itself, and the stage is only a path that does not exist yet.
    // Any other number takes the second branch, where the stage is already unpacked and a recipe
    // describes it.
    if (schema == 1) {
        stage = bundle + ".update-" + txid;
        payload = selfExtraction + "/" + newHash + ".tar";
        writeFile(payload, readFile(tarPath));
        plan.emplace_back("retained_tar_path", jsonQuote(payload));
    } else {
        stage = bundle + ".prepared-" + newHash;
        payload = selfExtraction + "/" + newHash + ".recipe.json";
        // Has to run before the plan members are added, since it sets recipeSha256, and after
        // stage and payload are set, since it writes to both.
        prepareAgain();
        plan.emplace_back("staging_path", jsonQuote(stage));
        plan.emplace_back("recipe_path", jsonQuote(payload));
        plan.emplace_back("recipe_sha256", jsonQuote(recipeSha256));
    }
    writeFile(dir / "new.recipe.json", indexTar(tarPath, nullptr));
    // The old build is recorded from the bundle as installed, before any helper runs. Only
    // Example.app is packed, so a stage lying beside it does not get in.
    std::string oldTar = dir / "old.tar";
    EXPECT_EQ(runShell("tar -C '" + apps + "' --format=ustar -cf '" + oldTar + "' Example.app"), 0);
    writeFile(dir / "old.recipe.json", indexTar(oldTar, nullptr));
    writePlan();
}

// Puts the stage, recipe and prepared record back into their initial state, whatever a test did to
// them. It needs new.tar from the constructor and leaves the plan alone, both in memory and on
// disk.
void UpdateSandbox::prepareAgain() {
    EXPECT_EQ(runShell("rm -rf '" + stage + "'"), 0);
    makeDirs(stage);
    std::string recipe = indexTar(dir / "new.tar", &stage);
    writeFile(payload, recipe);
    // The digest covers exactly the text written to the recipe file, and the same value goes into
    // the record and the plan.
    recipeSha256 = base::Sha256::digestText(recipe);
    prepare_update::ApplyUpdatePreparedRecord record;
    record.identifier = identifier;
    record.channel = channel;
    record.platform = "macos";
    record.arch = "arm64";
    record.version = newVersion;
    record.hash = newHash;
    record.staging_path = stage;
    record.recipe_path = payload;
    record.recipe_sha256 = recipeSha256;
    record.artifact_file = "example-" + newHash + ".tar.zst";
    writeFile(selfExtraction + "/.ferrowick-prepared-update.json", *prepare_update::stringifyPreparedRecord(record),
              0600);
}

// Replaces a member in place, keeping its position, or appends it if the key is new. The value
// must already be JSON, so a string needs its quotes. The plan file changes only with the next
// writePlan.
void UpdateSandbox::set(const std::string& key, const std::string& rawJson) {
    for (auto& [k, v] : plan) {
        if (k == key) {
            v = rawJson;
            return;
        }
    }
    plan.emplace_back(key, rawJson);
}

void UpdateSandbox::erase(const std::string& key) {
    std::erase_if(plan, [&](const auto& member) { return member.first == key; });
}

// Writes the members in their stored order, with a comma before each one but the first. No value
// is checked, so a malformed one reaches the file unchanged.
std::string UpdateSandbox::planText() const {
    std::string out = "{";
    for (std::size_t i = 0; i < plan.size(); ++i)
        out += (i ? ",\n  " : "\n  ") + jsonQuote(plan[i].first) + ": " + plan[i].second;
    return out + "\n}\n";
}

void UpdateSandbox::writePlan() const { writePlan(planText()); }

// Takes any text, including text that is no valid plan, and leaves the members in memory as they
// are.
void UpdateSandbox::writePlan(const std::string& text) const { writeFile(planPath, text); }

std::vector<std::string> UpdateSandbox::environment() const {
    return {"HOME=" + home, "MACOS_SYSTEM_ROOT=" + sysroot,
            "PATH=" + std::string(STANDIN_TOOLS_DIR) + ":/usr/bin:/bin", "STANDIN_OPEN_LOG=" + toolLog,
            "STANDIN_XATTR_LOG=" + toolLog};
}

// The comparison is byte for byte, so spacing, member order and the absence of a final newline all
// count. Version and hash are those of the new build even when success is false.
std::string UpdateSandbox::expectedResult(bool success, const std::string& phase, const std::string& message) const {
    return "{\n  \"schema_version\": 1,\n  \"transaction_id\": " + jsonQuote(txid) +
           ",\n  \"success\": " + (success ? "true" : "false") + ",\n  \"phase\": " + jsonQuote(phase) +
           ",\n  \"message\": " + jsonQuote(message) + ",\n  \"identifier\": " + jsonQuote(identifier) +
           ",\n  \"channel\": " + jsonQuote(channel) + ",\n  \"version\": " + jsonQuote(newVersion) +
           ",\n  \"hash\": " + jsonQuote(newHash) + "\n}";
}

std::string UpdateSandbox::manifestField(const std::string& key) const {
    std::string text = readFile(root + "/.ferrowick-uninstall.json");
    auto at = text.find("\"" + key + "\": \"");
    if (at == std::string::npos)
        return {};
    // Skips the opening quote, the key and the four characters after it: for "version" that is 7 +
    // 5 = 12, landing on the first character of the value. The value ends at the next quote, so it
    // must not contain an escaped one.
    at += key.size() + 5;
    return text.substr(at, text.find('"', at) - at);
}

std::vector<std::string> UpdateSandbox::toolCalls() const {
    std::vector<std::string> lines;
    // No log means that no tool has been called, which gives an empty list and not a failure.
    if (!exists(toolLog))
        return lines;
    std::istringstream in(readFile(toolLog));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Returns "ok" or the name of the first error, whether it came from parsing the recipe, opening
// the folder or comparing the tree. A symlink in place of the folder is not followed.
std::string UpdateSandbox::verifyAgainst(const std::string& folder, const std::string& recipeFile) const {
    auto& io = platform::IoContext::process();
    auto recipe = archive_recipe::parse(std::pmr::new_delete_resource(), readFile(recipeFile));
    if (!recipe)
        return std::string(base::name(recipe.error()));
    auto rootDir = io.openDir(AT_FDCWD, folder, platform::Follow::No);
    if (!rootDir)
        return std::string(base::name(rootDir.error()));
    auto verified = archive_recipe::verifyTree(std::pmr::new_delete_resource(), io, recipe->recipe(), rootDir->get());
    return verified ? "ok" : std::string(base::name(verified.error()));
}

std::string UpdateSandbox::verifyNewBundle(const std::string& folder) const {
    return verifyAgainst(folder, dir / "new.recipe.json");
}

std::string UpdateSandbox::bundleAt(const std::string& folder) const {
    struct ::stat st {};
    // lstat looks at the entry itself, so even a dangling symlink is not "absent"; it matches
    // neither recipe and ends as "broken".
    if (::lstat(folder.c_str(), &st) != 0)
        return "absent";
    if (verifyAgainst(folder, dir / "old.recipe.json") == "ok")
        return "old";
    if (verifyNewBundle(folder) == "ok")
        return "new";
    return "broken";
}

}  // namespace testing_support
