// Speed and memory of the archive core, each measured beside the standard tool or the limit doing
// the same work in the same run. Every figure is taken three times (kSamples), ours and theirs
// alternated, and reported as min and median; ratios are ours / theirs (below 1: faster).
//
//   IndexInMemory     indexing a tar held in memory  vs  the limit: OpenSSL EVP SHA-256 over the
//                     same bytes twice, both digests fed chunk by chunk (64 KiB) on one core;
//                     and  vs  the hashing floor: the same digests fed in the archive's own pieces
//                     with one digest finished per file (what any indexer of this archive hashes)
//   ParseReconstruct  parsing the recipe file and rebuilding the archive from the extracted tree
//                     into a counting writer  vs  the limit  and  vs  tar -c | openssl dgst -sha256
//   Verify            parsing the recipe file and verifying the extracted tree  vs  the limit
//   ExtractZstd       extracting a .tar.zst to disk  vs  flush_baseline (the same work with the
//                     standard calls: decompress, hash, write each file, fsync it, then the next)
//                     and  vs  zstd -dc | tar -x, then openssl dgst -sha256 and sync of every file
//   IndexFile         indexing the tar from a file (memory only; no tool)
//
// Our side of every benchmark but IndexInMemory runs in a fresh child process (this program
// re-executed), so its peak RSS is its own: peak_rss_MiB must not grow with the archive.
// Inputs (20,000 files in 100 folders, partly compressible) are made once per size in
// $VELDRA_BENCH_DIR (default /tmp/veldra-archive-bench) and reused by later runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <algorithm>
#include <memory_resource>
#include <string>
#include <vector>

#include "extractor/archive_recipe/reconstruct.h"
#include "extractor/archive_recipe/tar_indexer.h"
#include "extractor/archive_recipe/verify_tree.h"
#include "extractor/archive_recipe/zstd_reader.h"
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"

namespace {

constexpr int kFiles = 20000;
constexpr int kFolders = 100;
constexpr int kSamples = 3;

std::string g_self;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string benchDir() {
    const char* dir = std::getenv("VELDRA_BENCH_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp/veldra-archive-bench";
}

int shell(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// --- Inputs -------------------------------------------------------------------------------------

struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

void putOctal(char* field, std::size_t width, std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    std::memcpy(field, text, width);
}

void writeHeader(std::FILE* out, const std::string& name, char type, std::uint64_t size, unsigned mode) {
    char block[512] = {};
    std::memcpy(block, name.data(), name.size());
    putOctal(block + 100, 8, mode);
    putOctal(block + 108, 8, 0);
    putOctal(block + 116, 8, 0);
    putOctal(block + 124, 12, size);
    putOctal(block + 136, 12, 1700000000);
    block[156] = type;
    std::memcpy(block + 257, "ustar\0" "00", 8);
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block)
        sum += c;
    char checksum[16];
    std::snprintf(checksum, sizeof checksum, "%06o", sum & 0777777);
    std::memcpy(block + 148, checksum, 7);
    std::fwrite(block, 1, 512, out);
}

// A tar of about totalBytes in kFiles files; content is half random 4 KiB blocks and half copies
// from a small pool, so Zstandard compresses it about two to one.
void makeTar(const std::string& path, std::uint64_t totalBytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    Random random{0x9E3779B97F4A7C15ull};
    std::vector<std::uint8_t> pool(64 * 4096);
    for (auto& byte : pool)
        byte = static_cast<std::uint8_t>(random.next());
    std::vector<std::uint8_t> block(4096);
    writeHeader(out, "app/", '5', 0, 0755);
    std::uint64_t average = totalBytes / kFiles;
    for (int folder = 0; folder < kFolders; ++folder) {
        char name[64];
        std::snprintf(name, sizeof name, "app/d%02d/", folder);
        writeHeader(out, name, '5', 0, 0755);
        for (int i = 0; i < kFiles / kFolders; ++i) {
            std::uint64_t size = average / 2 + random.next() % average;
            std::snprintf(name, sizeof name, "app/d%02d/f%05d.bin", folder, i);
            writeHeader(out, name, '0', size, 0644);
            for (std::uint64_t written = 0; written < size; written += block.size()) {
                if (random.next() & 1) {
                    for (std::size_t j = 0; j < block.size(); j += 8) {
                        std::uint64_t v = random.next();
                        std::memcpy(block.data() + j, &v, 8);
                    }
                } else {
                    std::memcpy(block.data(), pool.data() + (random.next() % 64) * 4096, 4096);
                }
                std::fwrite(block.data(), 1, std::min<std::uint64_t>(block.size(), size - written), out);
            }
            static const char zeros[512] = {};
            std::fwrite(zeros, 1, (512 - size % 512) % 512, out);
        }
    }
    static const char trailer[10240] = {};
    std::fwrite(trailer, 1, sizeof trailer, out);
    std::fclose(out);
}

struct Input {
    std::string tar;
    std::string zst;
    std::string tree;    // a folder holding the extracted "app"
    std::string recipe;  // the recipe's JSON text
};

const Input& input(int mebibytes) {
    static std::map<int, Input> inputs;
    auto found = inputs.find(mebibytes);
    if (found != inputs.end())
        return found->second;
    std::string dir = benchDir() + "/" + std::to_string(mebibytes) + "MiB";
    Input in{dir + "/archive.tar", dir + "/archive.tar.zst", dir + "/tree", dir + "/archive.recipe.json"};
    struct stat st{};
    if (::stat(in.recipe.c_str(), &st) != 0) {
        shell("rm -rf '" + dir + "' && mkdir -p '" + dir + "/tree'");
        makeTar(in.tar, static_cast<std::uint64_t>(mebibytes) << 20);
        shell("zstd -q -T0 -3 -f '" + in.tar + "' -o '" + in.zst + "'");
        shell("tar -xf '" + in.tar + "' -C '" + in.tree + "'");
        // The recipe for Reconstruct, written by indexing the archive once.
        int fd = ::open(in.tar.c_str(), O_RDONLY | O_CLOEXEC);
        platform::FileReader reader(platform::IoContext::process(), fd);
        auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), reader, {}, nullptr);
        ::close(fd);
        if (!owned) {
            std::fprintf(stderr, "indexing the input failed: %s\n", std::string(base::name(owned.error())).c_str());
            std::exit(1);
        }
        int out = ::open(in.recipe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        platform::FileWriter writer(out);
        if (!archive_recipe::stringifyRecipe(owned->recipe(), writer) || !writer.flush())
            std::exit(1);
        ::close(out);
    }
    return inputs.emplace(mebibytes, in).first->second;
}

// --- Child processes ----------------------------------------------------------------------------

struct ChildResult {
    double seconds = 0;
    double secondsParse = 0;  // reconstruct and verify: the parse alone
    double peakRssMiB = 0;
};

// Runs this program with --child arguments; the child prints its own operation time.
ChildResult runChild(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        std::vector<char*> argv;
        argv.push_back(g_self.data());
        static std::string childFlag = "--child";
        argv.push_back(childFlag.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(g_self.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::string output;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child failed: %s\n", output.c_str());
        std::exit(1);
    }
    ChildResult result;
    std::sscanf(output.c_str(), "%lf %lf %lf", &result.seconds, &result.secondsParse, &result.peakRssMiB);
    return result;
}

// The whole file in one string, read straight into it (the only copy of the text in the process).
std::string readWhole(const char* path) {
    platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        std::exit(1);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (n <= 0)
            std::exit(1);
        filled += static_cast<std::size_t>(n);
    }
    return text;
}

// The child's own peak resident set (VmHWM): ru_maxrss would also count the memory of the
// benchmark process that forked it.
double peakRssMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}

int childMain(int argc, char** argv) {
    std::string op = argc > 2 ? argv[2] : "";
    platform::IoContext& io = platform::IoContext::process();
    auto failed = [](base::Error error) {
        std::printf("error %s\n", std::string(base::name(error)).c_str());
        return 1;
    };
    if (op == "extract" && argc == 5) {
        double start = now();
        platform::UniqueFd file(::open(argv[3], O_RDONLY | O_CLOEXEC));
        platform::FileReader raw(io, file.get());
        auto zstd = archive_recipe::ZstdReader::create(raw);
        if (!zstd)
            return failed(zstd.error());
        platform::UniqueFd destination(::open(argv[4], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        archive_recipe::ExtractTarget target;
        target.io = &io;
        target.destination_dir = destination.get();
        auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), **zstd, {}, &target);
        if (!owned)
            return failed(owned.error());
        std::printf("%.6f 0 %.3f\n", now() - start, peakRssMiB());
        return 0;
    }
    if (op == "index" && argc == 4) {
        double start = now();
        platform::UniqueFd file(::open(argv[3], O_RDONLY | O_CLOEXEC));
        platform::FileReader reader(io, file.get());
        auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), reader, {}, nullptr);
        if (!owned)
            return failed(owned.error());
        std::printf("%.6f 0 %.3f\n", now() - start, peakRssMiB());
        return 0;
    }
    // Parse and rebuild (or verify), timed together; the parse alone is printed second. The text
    // is released once parsed, as a caller would.
    if ((op == "reconstruct" || op == "verify") && argc == 5) {
        std::string text = readWhole(argv[3]);
        platform::UniqueFd root(::open(argv[4], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        double start = now();
        auto owned = archive_recipe::parse(std::pmr::get_default_resource(), text);
        if (!owned)
            return failed(owned.error());
        double parsed = now() - start;
        std::string().swap(text);
        if (op == "reconstruct") {
            platform::CountingWriter writer;
            auto rebuilt = archive_recipe::reconstruct(std::pmr::get_default_resource(), io, *owned, root.get(), writer);
            if (!rebuilt)
                return failed(rebuilt.error());
        } else {
            auto verified = archive_recipe::verifyTree(std::pmr::get_default_resource(), io, *owned, root.get());
            if (!verified)
                return failed(verified.error());
        }
        std::printf("%.6f %.6f %.3f\n", now() - start, parsed, peakRssMiB());
        return 0;
    }
    return 2;
}

// --- Figures ------------------------------------------------------------------------------------

struct Samples {
    std::vector<double> values;
    void add(double v) { values.push_back(v); }
    double min() const { return *std::min_element(values.begin(), values.end()); }
    double median() const {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        std::size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
};

void put(benchmark::State& state, const std::string& name, const Samples& samples) {
    state.counters[name + "_min_s"] = samples.min();
    state.counters[name + "_med_s"] = samples.median();
}

void ratio(benchmark::State& state, const std::string& name, const Samples& ours, const Samples& theirs) {
    state.counters[name + "_min"] = ours.min() / theirs.min();
    state.counters[name + "_med"] = ours.median() / theirs.median();
}

std::vector<std::uint8_t> loadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The limit of indexing, rebuilding and verifying: SHA-256 over every byte twice, both digests fed
// chunk by chunk on one core (OpenSSL EVP), as the archive digest and the file digests are.
double limitSeconds(const std::vector<std::uint8_t>& archive) {
    double start = now();
    EVP_MD_CTX* first = EVP_MD_CTX_new();
    EVP_MD_CTX* second = EVP_MD_CTX_new();
    EVP_DigestInit_ex(first, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(second, EVP_sha256(), nullptr);
    for (std::size_t at = 0; at < archive.size(); at += 65536) {
        std::size_t n = std::min<std::size_t>(65536, archive.size() - at);
        EVP_DigestUpdate(first, archive.data() + at, n);
        EVP_DigestUpdate(second, archive.data() + at, n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(first, digest, &length);
    EVP_DigestFinal_ex(second, digest, &length);
    benchmark::DoNotOptimize(digest);
    EVP_MD_CTX_free(first);
    EVP_MD_CTX_free(second);
    return now() - start;
}

// The hashing that indexing this archive needs and nothing else: the archive digest over every
// byte and each file's own digest over its content, fed in the archive's own pieces (headers,
// content chunks of at most 64 KiB, padding), one digest finished per file. Small files make it
// dearer than the limit's two passes in large chunks.
double hashingFloorSeconds(const std::vector<std::uint8_t>& archive) {
    double start = now();
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* whole = EVP_MD_CTX_new();
    EVP_MD_CTX* file = EVP_MD_CTX_new();
    EVP_DigestInit_ex2(whole, md, nullptr);
    EVP_DigestInit_ex2(file, md, nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::size_t at = 0;
    while (at + 512 <= archive.size()) {
        const std::uint8_t* header = archive.data() + at;
        EVP_DigestUpdate(whole, header, 512);
        at += 512;
        if (std::all_of(header, header + 512, [](std::uint8_t b) { return b == 0; }))
            break;
        if (header[156] == '5')
            continue;
        std::uint64_t size = std::strtoull(std::string(reinterpret_cast<const char*>(header) + 124, 12).c_str(), nullptr, 8);
        for (std::uint64_t left = size; left > 0;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 65536));
            EVP_DigestUpdate(whole, archive.data() + at, n);
            EVP_DigestUpdate(file, archive.data() + at, n);
            at += n;
            left -= n;
        }
        EVP_DigestFinal_ex(file, digest, &length);
        EVP_DigestInit_ex2(file, md, nullptr);
        std::size_t padding = (512 - size % 512) % 512;
        EVP_DigestUpdate(whole, archive.data() + at, padding);
        at += padding;
    }
    EVP_DigestUpdate(whole, archive.data() + at, archive.size() - at);
    EVP_DigestFinal_ex(whole, digest, &length);
    benchmark::DoNotOptimize(digest);
    EVP_MD_CTX_free(whole);
    EVP_MD_CTX_free(file);
    EVP_MD_free(md);
    return now() - start;
}

double shellSeconds(benchmark::State& state, const std::string& command) {
    double start = now();
    if (shell(command) != 0)
        state.SkipWithError("the tool pipeline failed");
    return now() - start;
}

void IndexInMemory(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> archive = loadFile(in.tar);
    Samples ours, limit, floor;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            double start = now();
            platform::MemoryReader reader(archive);
            auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), reader, {}, nullptr);
            ours.add(now() - start);
            if (!owned)
                state.SkipWithError("indexing failed");
            limit.add(limitSeconds(archive));
            floor.add(hashingFloorSeconds(archive));
        }
        state.SetIterationTime(ours.min());
    }
    put(state, "ours", ours);
    put(state, "limit", limit);
    put(state, "floor", floor);
    ratio(state, "ratio_to_limit", ours, limit);
    ratio(state, "ratio_to_floor", ours, floor);
}

void ParseReconstruct(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    Samples ours, parse, limit, tool;
    double rss = 0;
    std::vector<std::uint8_t> archive = loadFile(in.tar);
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            ChildResult child = runChild({"reconstruct", in.recipe, in.tree + "/app"});
            ours.add(child.seconds);
            parse.add(child.secondsParse);
            rss = std::max(rss, child.peakRssMiB);
            limit.add(limitSeconds(archive));
            tool.add(shellSeconds(state, "tar -c -C '" + in.tree + "' app | openssl dgst -sha256 > /dev/null"));
        }
        state.SetIterationTime(ours.min());
    }
    put(state, "ours", ours);
    put(state, "parse", parse);
    put(state, "limit", limit);
    put(state, "tool", tool);
    ratio(state, "ratio_to_limit", ours, limit);
    ratio(state, "ratio_to_tool", ours, tool);
    state.counters["peak_rss_MiB"] = rss;
}

void Verify(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    Samples ours, limit;
    double rss = 0;
    std::vector<std::uint8_t> archive = loadFile(in.tar);
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            ChildResult child = runChild({"verify", in.recipe, in.tree + "/app"});
            ours.add(child.seconds);
            rss = std::max(rss, child.peakRssMiB);
            limit.add(limitSeconds(archive));
        }
        state.SetIterationTime(ours.min());
    }
    put(state, "ours", ours);
    put(state, "limit", limit);
    ratio(state, "ratio_to_limit", ours, limit);
    state.counters["peak_rss_MiB"] = rss;
}

void ExtractZstd(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    std::string work = benchDir() + "/extract-work";
    Samples ours, baseline, tool;
    double rss = 0;
    auto fresh = [&](const std::string& name) {
        shell("rm -rf '" + work + "/" + name + "' && mkdir -p '" + work + "/" + name + "'");
        return work + "/" + name;
    };
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            ChildResult child = runChild({"extract", in.zst, fresh("ours")});
            ours.add(child.seconds);
            rss = std::max(rss, child.peakRssMiB);

            std::string dir = fresh("baseline");
            double start = now();
            if (shell(std::string("'") + FLUSH_BASELINE + "' '" + in.zst + "' '" + dir + "' fsync > /dev/null") != 0)
                state.SkipWithError("the baseline failed");
            baseline.add(now() - start);

            dir = fresh("tool");
            tool.add(shellSeconds(state, "zstd -q -dc '" + in.zst + "' | tar -x -C '" + dir + "' && cd '" + dir +
                                             "' && find . -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null && "
                                             "find . -type f -print0 | xargs -0 sync"));
        }
        state.SetIterationTime(ours.min());
    }
    shell("rm -rf '" + work + "'");
    put(state, "ours", ours);
    put(state, "baseline", baseline);
    put(state, "tool", tool);
    ratio(state, "ratio_to_baseline", ours, baseline);
    ratio(state, "ratio_to_tool", ours, tool);
    state.counters["peak_rss_MiB"] = rss;
}

void IndexFile(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    Samples ours;
    double rss = 0;
    for (auto _ : state) {
        for (int i = 0; i < kSamples; ++i) {
            ChildResult child = runChild({"index", in.tar});
            ours.add(child.seconds);
            rss = std::max(rss, child.peakRssMiB);
        }
        state.SetIterationTime(ours.min());
    }
    put(state, "ours", ours);
    state.counters["peak_rss_MiB"] = rss;
}

BENCHMARK(IndexInMemory)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ParseReconstruct)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Verify)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ExtractZstd)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(IndexFile)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--child")
        return childMain(argc, argv);
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    g_self.assign(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
