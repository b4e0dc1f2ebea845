// An installed application laid out by hand in a sandbox, as an installation leaves it:
//   <root>/home/Library/Application Support/com.example.lyra/stable   the channel root
//       self-extraction/                                              recipes, record, retained tars
//   <root>/Applications/Lyra.app                                      the installed bundle (build b1)
// and helpers that make real prepared stages: a bundle tree is packed with GNU tar, indexed and
// extracted into "<bundle>.prepared-<hash>" by the tar indexer, and its recipe is written where
// the preparation looks for it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include "extractor/archive_recipe/tar_indexer.h"
#include "extractor/prepare_update/engine.h"
#include "platform/byte_reader.h"
#include "platform/io_context.h"
#include "support/temp_dir.h"

namespace prepare_test {

inline const std::string kIdentifier = "com.example.lyra";
inline const std::string kTransaction = "0123456789abcdef0123456789abcdef";
// A loopback port nothing listens on: a download attempt fails at once.
inline const std::string kBaseUrl = "https://127.0.0.1:9/lyra/";

inline std::string versionJson(const std::string& hash, const std::string& version,
                               const std::string& channel = "stable", const std::string& baseUrl = kBaseUrl) {
    return R"({"identifier":")" + kIdentifier + R"(","name":"Lyra","displayName":"Lyra Music","channel":")" + channel +
           R"(","version":")" + version + R"(","hash":")" + hash + R"(","baseUrl":")" + baseUrl + R"("})";
}

// A bundle tree at path holding version.json, the launcher and one more file.
inline void writeBundle(const std::string& path, const std::string& hash, const std::string& version) {
    testing_support::makeDirs(path + "/Contents/Resources");
    testing_support::makeDirs(path + "/Contents/MacOS");
    testing_support::writeFile(path + "/Contents/Resources/version.json", versionJson(hash, version));
    testing_support::writeFile(path + "/Contents/MacOS/launcher", "#!/bin/sh\necho " + hash + "\n", 0755);
    testing_support::writeFile(path + "/Contents/Resources/lyrics.db", std::string(3000, 'x') + hash);
}

struct StageInfo {
    std::uint64_t archiveSize = 0;
    std::string archiveSha256;
};

class InstallLayout {
public:
    InstallLayout() {
        testing_support::makeDirs(selfExtraction());
        testing_support::makeDirs(apps());
        writeBundle(bundle(), "b1", "1.0");
    }

    std::string home() const { return m_root / "home"; }
    std::string identifierRoot() const { return home() + "/Library/Application Support/" + kIdentifier; }
    std::string channelRoot() const { return identifierRoot() + "/stable"; }
    std::string selfExtraction() const { return channelRoot() + "/self-extraction"; }
    std::string apps() const { return m_root / "Applications"; }
    std::string bundle() const { return apps() + "/Lyra.app"; }
    std::string stage(const std::string& hash) const { return bundle() + ".prepared-" + hash; }
    std::string working() const { return bundle() + ".prepare-" + kTransaction; }
    std::string requestPath() const { return channelRoot() + "/.ferrowick-prepare-" + kTransaction + ".json"; }
    std::string recordPath() const { return selfExtraction() + "/.ferrowick-prepared-update.json"; }
    std::string recipePath(const std::string& hash) const { return selfExtraction() + "/" + hash + ".recipe.json"; }
    const testing_support::TempDir& root() const { return m_root; }

    // Packs a bundle of hash/version, extracts it as the prepared stage of hash and writes its
    // recipe file. Returns what the recipe says of the archive.
    StageInfo makePreparedStage(const std::string& hash, const std::string& version) {
        return makeStage(stage(hash), hash, version);
    }

    // The same into any stage folder (made here); the recipe goes to the hash's recipe file.
    StageInfo makeStage(const std::string& folder, const std::string& hash, const std::string& version) {
        std::string source = m_root / ("src-" + hash);
        writeBundle(source + "/Lyra.app", hash, version);
        std::string tar = m_root / (hash + ".tar");
        EXPECT_EQ(testing_support::runShell("tar --format=gnu -C '" + source + "' -cf '" + tar + "' Lyra.app"), 0);
        testing_support::makeDirs(folder);

        auto& io = platform::IoContext::process();
        platform::UniqueFd archive = *io.openRead(AT_FDCWD, tar);
        platform::UniqueFd stageDir = *io.openDir(AT_FDCWD, folder);
        platform::FileReader reader(io, archive.get());
        archive_recipe::ExtractTarget target;
        target.io = &io;
        target.destination_dir = stageDir.get();
        auto recipe = archive_recipe::indexStream(std::pmr::get_default_resource(), reader, {}, &target);
        EXPECT_TRUE(recipe.has_value()) << base::name(recipe.error());
        platform::UniqueFd selfDir = *io.openDir(AT_FDCWD, selfExtraction());
        auto written = prepare_update::atomicJson(io, selfDir.get(), hash + ".recipe.json", recipe->recipe());
        EXPECT_TRUE(written.has_value());
        return {recipe->recipe().archive_size, std::string(recipe->recipe().archive_sha256)};
    }

    // The request as a list of raw JSON members; set() replaces or adds one, erase() drops one.
    struct Request {
        std::vector<std::pair<std::string, std::string>> members;
        void set(const std::string& key, const std::string& rawValue) {
            for (auto& member : members) {
                if (member.first == key) {
                    member.second = rawValue;
                    return;
                }
            }
            members.emplace_back(key, rawValue);
        }
        void erase(const std::string& key) {
            std::erase_if(members, [&](const auto& member) { return member.first == key; });
        }
        std::string text() const {
            std::string out = "{";
            for (const auto& [key, value] : members) {
                if (out.size() > 1)
                    out += ",";
                out += "\"" + key + "\":" + value;
            }
            return out + "}";
        }
    };

    static std::string quoted(const std::string& text) { return "\"" + text + "\""; }

    // A request for build b2 ("2.0") on top of the installed b1.
    Request request() const {
        Request r;
        r.set("schema_version", "1");
        r.set("transaction_id", quoted(kTransaction));
        r.set("identifier", quoted(kIdentifier));
        r.set("channel", quoted("stable"));
        r.set("version", quoted("2.0"));
        r.set("hash", quoted("b2"));
        r.set("base_hash", quoted("b1"));
        r.set("platform", quoted("macos"));
        r.set("arch", quoted("arm64"));
        r.set("base_url", quoted("https://127.0.0.1:9/lyra"));
        r.set("app_bundle_path", quoted(bundle()));
        r.set("channel_root", quoted(channelRoot()));
        r.set("artifact_file", quoted("stable-macos-arm64-b2.tar.zst"));
        r.set("tar_size", "10240");
        r.set("tar_sha256", quoted(std::string(64, 'a')));
        return r;
    }

    // The request for a stage made by makePreparedStage, tar_size and tar_sha256 included.
    Request requestFor(const StageInfo& info) const {
        Request r = request();
        r.set("tar_size", std::to_string(info.archiveSize));
        r.set("tar_sha256", quoted(info.archiveSha256));
        return r;
    }

    void writeRequest(const Request& r) const { testing_support::writeFile(requestPath(), r.text()); }

private:
    testing_support::TempDir m_root;
};

}  // namespace prepare_test
