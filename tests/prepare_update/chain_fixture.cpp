/*
 * Makes numbered builds of a small application bundle and drives the extractor's update
 * preparation against them. Each build flows one way: the tree is written and archived as a tar,
 * the tar feeds the compressed archive and the patches, and routes() maps those files to the paths
 * the server answers. The artifacts stay in one temporary folder and are reused, while every
 * Sandbox has its own folders and holds only references to the artifacts and the server, so both
 * must outlive it. A test calls install(), writeRequest() and prepare() in that order, and
 * expectedRecord() only after the recipe exists.
 */
#include "chain_fixture.h"

#include "base/sha256.h"
#include "extractor_main/install_fixture.h"

namespace chain_test {

using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::runShell;
using testing_support::writeFile;

namespace {

const std::string kExtractor = EXTRACTOR_PATH;

// Quotes text as one shell word. A quote inside closes the string, adds an escaped quote and
// reopens it, so a'b becomes 'a'\''b'.
std::string sq(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The assertion returns from this helper alone, so a caller carries on after a failed command with
// the failure recorded.
void shell(const std::string& command) { ASSERT_EQ(runShell(command), 0) << command; }

// 256 KiB of pseudo-random bytes (zstd cannot shrink them), with a small region that each build
// changes.
std::string dataFile(int build) {
    std::string data(256 * 1024, '\0');
    // The fixed seed gives all builds the same base bytes, which keeps patches between them small.
    std::uint32_t state = 12345;
    for (char& c : data) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        c = static_cast<char>(state >> 24);
    }
    // Build 3 changes 300 bytes from offset 12388. The highest start, for build 49, is 200804, so
    // the region stays inside the 256 KiB. Builds 1 and 51 share offset 4196 but still differ, as
    // their first bytes there are 31 and 45.
    std::size_t at = static_cast<std::size_t>(build % 50) * 4096 + 100;
    for (std::size_t i = 0; i < 300; ++i)
        data[at + i] = static_cast<char>(build * 31 + static_cast<int>(i));
    return data;
}

}  // namespace

std::string hashOf(int build) { return "b" + std::to_string(build); }
std::string versionOf(int build) { return std::to_string(build) + ".0"; }
// Only the source build is in the name, so the published file decides where a patch leads. A patch
// from build 2 back to build 1 is also served under b2's name, which is how a cycle is set up.
std::string patchName(int fromBuild) { return "stable-macos-arm64-" + hashOf(fromBuild) + ".patch"; }
std::string fullName(int build) { return "stable-macos-arm64-" + hashOf(build) + ".tar.zst"; }

std::string fallbackLine(const std::string& error) {
    return "Delta preparation unavailable (" + error + "); streaming the full update.\n";
}

// The "/lyra" suffix has to match the prefix of the keys in routes().
Artifacts::Artifacts(const testing_support::UpdateServer& server) : m_baseUrl(server.origin("https") + "/lyra") {}

std::string Artifacts::tree(int build) {
    std::string parent = m_dir / hashOf(build);
    std::string root = parent + "/Lyra.app";
    if (m_built[build])
        return root;
    // Set before the work, so the tree is written at most once even if a command below fails.
    m_built[build] = true;
    makeDirs(root + "/Contents/MacOS");
    makeDirs(root + "/Contents/Resources");
    writeFile(root + "/Contents/Resources/version.json",
              R"({"identifier":")" + kIdentifier + R"(","name":"Lyra","displayName":"Lyra Music","channel":"stable",)"
              R"("version":")" + versionOf(build) + R"(","hash":")" + hashOf(build) + R"(","baseUrl":")" + m_baseUrl +
                  R"("})");
    writeFile(root + "/Contents/MacOS/launcher", "#!/bin/sh\necho " + hashOf(build) + "\n", 0755);
    writeFile(root + "/Contents/Resources/uninstall", "manager\n", 0755);
    writeFile(root + "/Contents/Resources/data.bin", dataFile(build));
    // The build is part of the file name, so an update has to remove one file and add another, not
    // just change contents.
    writeFile(root + "/Contents/Resources/notes-" + hashOf(build) + ".txt", "build " + std::to_string(build) + "\n");
    // The relative target keeps the link valid wherever the bundle is unpacked.
    shell("ln -s ../Resources " + sq(root + "/Contents/MacOS/Resources"));
    // Runs last so that the archive holds the finished tree. With -C the member names start at
    // Lyra.app, which forgedPatchFromBuild1() relies on when it searches for a member.
    shell("tar --format=gnu -C " + sq(parent) + " -cf " + sq(m_dir / (hashOf(build) + ".tar")) + " Lyra.app");
    return root;
}

std::string Artifacts::tar(int build) {
    tree(build);
    return m_dir / (hashOf(build) + ".tar");
}

std::string Artifacts::zst(int build) {
    std::string out = m_dir / fullName(build);
    if (!testing_support::exists(out))
        shell("zstd -q -f --check " + sq(tar(build)) + " -o " + sq(out));
    return out;
}

std::string Artifacts::patch(int from, int to) {
    std::string out = m_dir / (hashOf(from) + "-to-" + hashOf(to) + ".patch");
    if (!testing_support::exists(out))
        shell("python3 " + sq(ZQPATCH_PATH) + " make " + sq(tar(from)) + " " + sq(tar(to)) + " " + sq(out) +
              " > /dev/null");
    return out;
}

std::string Artifacts::forgedPatchFromBuild1(int to) {
    std::string out = m_dir / ("b1-forged-to-" + hashOf(to) + ".patch");
    if (testing_support::exists(out))
        return out;
    // Build 1's archive whose data file holds build `to`'s bytes: the patch copies that file's
    // content from the source, and the real build 1 gives other bytes there.
    const std::string member = "Lyra.app/Contents/Resources/data.bin";
    const std::size_t size = dataFile(to).size();
    std::string archive = readFile(tar(1));
    const std::string target = readFile(tar(to));
    std::size_t sourceAt = archive.find(member);
    std::size_t targetAt = target.find(member);
    EXPECT_TRUE(sourceAt != std::string::npos && targetAt != std::string::npos);
    // The member name opens a 512-byte tar header, so the contents start 512 bytes after it. Both
    // data files have the same size, so the swap moves nothing else and the header stays valid.
    archive.replace(sourceAt + 512, size, target, targetAt + 512, size);
    std::string forgedSource = m_dir / "b1-forged.tar";
    writeFile(forgedSource, archive);
    shell("python3 " + sq(ZQPATCH_PATH) + " make " + sq(forgedSource) + " " + sq(tar(to)) + " " + sq(out) +
          " > /dev/null");
    return out;
}

std::uint64_t Artifacts::tarSize(int build) { return readFile(tar(build)).size(); }

std::string Artifacts::tarSha256(int build) { return base::Sha256::digestText(readFile(tar(build))); }

Sandbox::Sandbox(Artifacts& artifacts, const testing_support::UpdateServer& server)
    : m_artifacts(artifacts), m_server(server) {
    makeDirs(home());
    makeDirs(apps());
    makeDirs(m_dir / "system");
}

std::vector<std::string> Sandbox::environment() const {
    return {"HOME=" + home(), "PATH=" + std::string(STANDIN_TOOLS_DIR) + ":/usr/bin:/bin",
            "STANDIN_OPEN_LOG=" + (m_dir / "open-record"), "MACOS_SYSTEM_ROOT=" + m_server.systemRoot()};
}

void Sandbox::install() {
    // The hash has to be b1, because the recipe checked below and the base_hash of every request
    // carry that label.
    std::string metadata = R"({"identifier":")" + kIdentifier + R"(","name":"Lyra","channel":"stable","hash":"b1"})";
    std::string installer = testing_support::makeSelfExtractingBundle(apps(), "Lyra.app", kExtractor, metadata, "b1",
                                                                      m_artifacts.zst(1));
    std::string launcher = installer + "/Contents/MacOS/Installer";
    testing_support::ProgramRun run = testing_support::runProgram(launcher, {launcher}, environment());
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(testing_support::exists(recipePath(1)));
}

// Values are put between quotes without JSON escaping, so they must not contain quotes or
// backslashes. An empty tarSha256 means the real digest, and with ArchiveFields::Absent the
// argument has no effect.
void Sandbox::writeRequest(int target, const std::string& tarSha256, ArchiveFields fields) {
    auto q = [](const std::string& text) { return "\"" + text + "\""; };
    std::string text = "{\"schema_version\":1,\"transaction_id\":" + q(kTransaction) +
                       ",\"identifier\":" + q(kIdentifier) + ",\"channel\":\"stable\",\"version\":" +
                       q(versionOf(target)) + ",\"hash\":" + q(hashOf(target)) +
                       ",\"base_hash\":\"b1\",\"platform\":\"macos\",\"arch\":\"arm64\",\"base_url\":" +
                       q(m_artifacts.baseUrl()) + ",\"app_bundle_path\":" + q(bundle()) +
                       ",\"channel_root\":" + q(channelRoot()) + ",\"artifact_file\":" + q(fullName(target));
    if (fields == ArchiveFields::Given)
        text += ",\"tar_size\":" + std::to_string(m_artifacts.tarSize(target)) + ",\"tar_sha256\":" +
                q(tarSha256.empty() ? m_artifacts.tarSha256(target) : tarSha256);
    text += "}";
    writeFile(requestPath(), text);
}

testing_support::ProgramRun Sandbox::prepare() const {
    return testing_support::runProgram(kExtractor, {kExtractor, "--prepare-update", requestPath(), "--quiet"},
                                       environment());
}

std::string Sandbox::expectedRecord(int target) const {
    // The digest comes from the recipe on disk, so this shows that record and recipe agree, not
    // that the recipe is right. Key order and spacing matter because tests compare the record as
    // exact text.
    std::string digest = base::Sha256::digestText(readFile(recipePath(target)));
    return R"({"schema_version":2,"identifier":")" + kIdentifier +
           R"(","channel":"stable","platform":"macos","arch":"arm64","version":")" + versionOf(target) +
           R"(","hash":")" + hashOf(target) + R"(","staging_path":")" + stage(target) + R"(","recipe_path":")" +
           recipePath(target) + R"(","recipe_sha256":")" + digest + R"(","artifact_file":")" + fullName(target) +
           R"("})";
}

// Building the table also makes any artifact that does not exist yet. Patches are keyed by source
// alone, so of two pairs with the same source the later one wins.
nlohmann::json routes(Artifacts& artifacts, const std::vector<std::pair<int, int>>& patches,
                      const std::vector<int>& full) {
    // Starts as an object so that empty lists give {} and not null.
    nlohmann::json out = nlohmann::json::object();
    for (auto [from, to] : patches)
        out["/lyra/" + patchName(from)] = {{"file", artifacts.patch(from, to)}};
    for (int build : full)
        out["/lyra/" + fullName(build)] = {{"file", artifacts.zst(build)}};
    return out;
}

std::vector<std::string> requestedPaths(const testing_support::UpdateServer& server, std::size_t since) {
    std::vector<std::string> out;
    std::vector<nlohmann::json> all = server.requests();
    // A count equal to the current number of requests gives an empty list.
    for (std::size_t i = since; i < all.size(); ++i)
        out.push_back(all[i]["path"].get<std::string>());
    return out;
}

}  // namespace chain_test
