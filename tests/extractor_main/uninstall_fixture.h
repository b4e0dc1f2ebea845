// An installation made for the uninstall manager's tests: a sandbox home with an application
// bundle that carries the real extractor as its "uninstall" resource, registered at its channel
// root by the manager's own bootstrap command, plus state and data folders to be removed or kept.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "run_program.h"
#include "support/temp_dir.h"

namespace uninstall_test {

using testing_support::ProgramRun;
using testing_support::readFile;
using testing_support::writeFile;

inline const std::string kIdentifier = "com.example.lyra";
inline const std::string kVersionJson =
    R"({"identifier":"com.example.lyra","name":"Lyra","displayName":"Lyra Lyrics","channel":"stable","version":"1.0.0","hash":"abc123"})";

inline void copyFile(const std::string& from, const std::string& to, unsigned mode) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.c_str(), mode);
}

// text with the first from replaced by to; a from that is not there fails the test.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Every path below folder (relative, sorted), links not followed.
inline std::set<std::string> treeOf(const std::string& folder) {
    std::set<std::string> out;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        out.insert(it->path().lexically_relative(folder).string());
    return out;
}

struct Installation {
    testing_support::TempDir dir;
    std::string home = dir / "home";
    std::string system = dir / "system";
    std::string bundle = home + "/Applications/Lyra.app";
    std::string supportId = home + "/Library/Application Support/" + kIdentifier;
    std::string root = supportId + "/stable";
    std::string caches = home + "/Library/Caches/" + kIdentifier;
    std::string logs = home + "/Library/Logs/" + kIdentifier;
    std::string manager = root + "/uninstall";
    std::string manifest = root + "/.ferrowick-uninstall.json";

    std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
        std::vector<std::string> env{"HOME=" + home, "MACOS_SYSTEM_ROOT=" + system, "PATH=/usr/bin:/bin",
                                     // The window toolkit keeps caches for the life of the process.
                                     "ASAN_OPTIONS=detect_leaks=0"};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // The bundle alone, with the extractor as its manager copy.
    void makeBundle(const std::string& versionJson = kVersionJson) {
        testing_support::makeDirs(bundle + "/Contents/MacOS");
        testing_support::makeDirs(bundle + "/Contents/Resources/Lyrics");
        testing_support::makeDirs(system);
        writeFile(bundle + "/Contents/Resources/version.json", versionJson);
        writeFile(bundle + "/Contents/Resources/Lyrics/a.txt", "la la");
        writeFile(bundle + "/Contents/Info.plist", "<plist/>");
        writeFile(bundle + "/Contents/MacOS/Lyra", "#!/bin/sh\n", 0755);
        copyFile(EXTRACTOR_PATH, bundle + "/Contents/Resources/uninstall", 0755);
    }

    ProgramRun bootstrap(const std::string& rootPath, std::vector<std::string> extraEnv = {}) const {
        std::string program = bundle + "/Contents/Resources/uninstall";
        return testing_support::runProgram(program, {program, "--bootstrap-install", rootPath, "--quiet"},
                                           environment(std::move(extraEnv)));
    }

    // A complete installation: bundle, registration, install state and data of this root, and
    // data of another root of the same identifier that must survive.
    void install(const std::string& versionJson = kVersionJson) {
        makeBundle(versionJson);
        testing_support::makeDirs(root);
        ProgramRun run = bootstrap(root);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.err, "Installed macOS uninstaller: " + manager + "\n");
        testing_support::makeDirs(root + "/self-extraction");
        writeFile(root + "/self-extraction/abc123.recipe.json", "{}");
        testing_support::makeDirs(caches + "/stable/http");
        writeFile(caches + "/stable/http/entry", "cached");
        testing_support::makeDirs(logs + "/stable");
        writeFile(logs + "/stable/app.log", "log");
        testing_support::makeDirs(caches + "/canary");
        writeFile(caches + "/canary/keep", "other root");
        testing_support::makeDirs(supportId + "/canary");
        writeFile(supportId + "/canary/keep", "other root");
    }

    ProgramRun runManager(const std::vector<std::string>& arguments, std::vector<std::string> extraEnv = {}) const {
        std::vector<std::string> argv{manager};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing_support::runProgram(manager, argv, environment(std::move(extraEnv)));
    }

    // The installation's folders; the window toolkit may add its cache folder to the home.
    std::set<std::string> tree() const {
        std::set<std::string> out = treeOf(home + "/Applications");
        for (const std::string& path : treeOf(home + "/Library"))
            out.insert("Library/" + path);
        return out;
    }
};

// The names directly inside folder.
inline std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> out;
    for (const std::string& path : treeOf(folder))
        if (path.find('/') == std::string::npos)
            out.insert(path);
    return out;
}

// The regular files in folder named as the atomic write names its temporary files.
inline std::set<std::string> temporaryFilesIn(const std::string& folder) {
    const std::string prefix = ".ferrowick-write-";
    auto hasTheForm = [&](const std::string& name) {
        if (name.size() != prefix.size() + 16 + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp"))
            return false;
        return name.find_first_not_of("0123456789abcdef", prefix.size()) == prefix.size() + 16;
    };
    std::set<std::string> out;
    for (const std::string& name : namesIn(folder)) {
        struct stat st {};
        if (hasTheForm(name) && ::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.insert(name);
    }
    return out;
}

// Temporary files that writes cut short left in the channel root, one a copy of the manager.
inline void plantWriteLeftovers(const Installation& at) {
    copyFile(EXTRACTOR_PATH, at.root + "/.ferrowick-write-89abcdef01234567.tmp", 0755);
    writeFile(at.root + "/.ferrowick-write-fedcba9876543210.tmp", "{\"schema_version\": 1,", 0600);
}

// Entries of the channel root that only look like such temporary files and must stay: other
// names, and a folder and a link of the temporary form. Returns their names.
inline std::set<std::string> plantLookAlikes(const Installation& at) {
    std::set<std::string> kept = {".ferrowick-write-0123456789ABCDEF.tmp", ".ferrowick-write-0123456789abcde.tmp",
                                  ".ferrowick-write-0123456789abcdef0.tmp", ".ferrowick-write-0123456789abcdef.tmp.x",
                                  "ferrowick-write-0123456789abcdef.tmp", "0123456789abcdef"};
    for (const std::string& name : kept)
        writeFile(at.root + "/" + name, "not a leftover");
    testing_support::makeDirs(at.root + "/.ferrowick-write-1111111111111111.tmp");
    writeFile(at.root + "/.ferrowick-write-1111111111111111.tmp/inside", "kept");
    writeFile(at.dir / "link-target", "kept");
    ::symlink((at.dir / "link-target").c_str(), (at.root + "/.ferrowick-write-2222222222222222.tmp").c_str());
    kept.insert({".ferrowick-write-1111111111111111.tmp", ".ferrowick-write-2222222222222222.tmp"});
    return kept;
}

// What an uninstall leaves: bundle gone, install state gone; data kept or gone as asked; the
// identifier folders and other roots always stay.
inline void expectUninstalled(const Installation& at, bool dataDeleted) {
    using testing_support::exists;
    EXPECT_FALSE(exists(at.bundle));
    EXPECT_TRUE(exists(at.home + "/Applications"));
    EXPECT_FALSE(exists(at.manager));
    EXPECT_FALSE(exists(at.manifest));
    EXPECT_FALSE(exists(at.root + "/self-extraction"));
    EXPECT_EQ(exists(at.caches + "/stable/http/entry"), !dataDeleted);
    EXPECT_EQ(exists(at.logs + "/stable/app.log"), !dataDeleted);
    EXPECT_TRUE(exists(at.caches + "/canary/keep"));
    EXPECT_TRUE(exists(at.supportId + "/canary/keep"));
    EXPECT_TRUE(exists(at.caches));
    EXPECT_TRUE(exists(at.logs));
}

}  // namespace uninstall_test
