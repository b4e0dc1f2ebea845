// Speed and memory of the archive core, each measured beside the standard tool doing the same work
// in the same run, reported as ratios (ours / tool; below 1 means faster than the tool):
//
//   IndexInMemory    indexing a tar held in memory  vs  OpenSSL EVP SHA-256 twice over the same
//                    bytes on one core (the indexer hashes every content byte twice)
//   ExtractZstd      extracting a .tar.zst to disk  vs  zstd -dc | tar -x, then openssl dgst
//                    -sha256 of every file, then sync of every file
//   Reconstruct      rebuilding the archive from the extracted tree into a counting writer  vs
//                    tar -c of the tree | openssl dgst -sha256
//   IndexFile        indexing the tar from a file (memory only; no tool)
//
// Our side of ExtractZstd, Reconstruct and IndexFile runs in a fresh child process (this program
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
#include <memory_resource>
#include <sstream>
#include <string>
#include <vector>

#include "extractor/archive_recipe/reconstruct.h"
#include "extractor/archive_recipe/tar_indexer.h"
#include "extractor/archive_recipe/zstd_reader.h"
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"

namespace {

constexpr int kFiles = 20000;
constexpr int kFolders = 100;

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
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child failed: %s\n", output.c_str());
        std::exit(1);
    }
    return ChildResult{std::atof(output.c_str()), static_cast<double>(usage.ru_maxrss) / 1024.0};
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
        std::printf("%.6f\n", now() - start);
        return 0;
    }
    if (op == "index" && argc == 4) {
        double start = now();
        platform::UniqueFd file(::open(argv[3], O_RDONLY | O_CLOEXEC));
        platform::FileReader reader(io, file.get());
        auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), reader, {}, nullptr);
        if (!owned)
            return failed(owned.error());
        std::printf("%.6f\n", now() - start);
        return 0;
    }
    if (op == "reconstruct" && argc == 5) {
        std::ifstream in(argv[3], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto owned = archive_recipe::parse(std::pmr::get_default_resource(), text.str());
        if (!owned)
            return failed(owned.error());
        platform::UniqueFd root(::open(argv[4], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        double start = now();
        platform::CountingWriter writer;
        auto rebuilt = archive_recipe::reconstruct(std::pmr::get_default_resource(), io, owned->recipe(), root.get(), writer);
        if (!rebuilt)
            return failed(rebuilt.error());
        std::printf("%.6f\n", now() - start);
        return 0;
    }
    return 2;
}

// --- Benchmarks ---------------------------------------------------------------------------------

std::vector<std::uint8_t> loadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void report(benchmark::State& state, double ours, double tool, std::uint64_t bytes, double rssMiB = -1) {
    state.counters["ours_s"] = ours;
    state.counters["tool_s"] = tool;
    state.counters["ratio"] = ours / tool;
    state.counters["ours_MiB_per_s"] = static_cast<double>(bytes) / 1048576.0 / ours;
    if (rssMiB >= 0)
        state.counters["peak_rss_MiB"] = rssMiB;
}

void IndexInMemory(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> archive = loadFile(in.tar);
    double ours = 1e9;
    double tool = 1e9;
    for (auto _ : state) {
        double start = now();
        platform::MemoryReader reader(archive);
        auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), reader, {}, nullptr);
        double elapsed = now() - start;
        if (!owned)
            state.SkipWithError("indexing failed");
        state.SetIterationTime(elapsed);
        ours = std::min(ours, elapsed);

        start = now();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        for (int pass = 0; pass < 2; ++pass)
            EVP_Digest(archive.data(), archive.size(), digest, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
        tool = std::min(tool, now() - start);
    }
    report(state, ours, tool, archive.size());
}

void ExtractZstd(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    std::string work = benchDir() + "/extract-work";
    std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
    for (auto _ : state) {
        shell("rm -rf '" + work + "' && mkdir -p '" + work + "/ours' '" + work + "/tool'");
        ChildResult ours = runChild({"extract", in.zst, work + "/ours"});
        state.SetIterationTime(ours.seconds);

        double start = now();
        int rc = shell("zstd -q -dc '" + in.zst + "' | tar -x -C '" + work + "/tool' && cd '" + work +
                       "/tool' && find . -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null && "
                       "find . -type f -print0 | xargs -0 sync");
        double tool = now() - start;
        if (rc != 0)
            state.SkipWithError("the tool pipeline failed");
        report(state, ours.seconds, tool, bytes, ours.peakRssMiB);
    }
    shell("rm -rf '" + work + "'");
}

void Reconstruct(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
    for (auto _ : state) {
        ChildResult ours = runChild({"reconstruct", in.recipe, in.tree + "/app"});
        state.SetIterationTime(ours.seconds);
        double start = now();
        int rc = shell("tar -c -C '" + in.tree + "' app | openssl dgst -sha256 > /dev/null");
        double tool = now() - start;
        if (rc != 0)
            state.SkipWithError("the tool pipeline failed");
        report(state, ours.seconds, tool, bytes, ours.peakRssMiB);
    }
}

void IndexFile(benchmark::State& state) {
    const Input& in = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ChildResult ours = runChild({"index", in.tar});
        state.SetIterationTime(ours.seconds);
        state.counters["ours_s"] = ours.seconds;
        state.counters["peak_rss_MiB"] = ours.peakRssMiB;
    }
}

BENCHMARK(IndexInMemory)->Arg(256)->Arg(1024)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ExtractZstd)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Reconstruct)->Arg(256)->Arg(1024)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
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
