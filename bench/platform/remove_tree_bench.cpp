// Tree deletion beside `rm -rf` doing the same work, in one run: a wide tree (20,000 small files
// in 200 folders) and a deep one (a 1,000-level chain of folders, one file at each level). The
// samples alternate, five of each; reported: min and median milliseconds and their ratio
// ours/rm (below 1: faster).
//   remove_tree_bench [FOLDER]   (default: a new folder below /tmp)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/io_context.h"

// Each sample builds a folder named "tree" under one base folder, calls sync, and only then times
// the removal, so building stays outside the measured span. The builders refuse to reuse existing
// names, so a removal has to clear "tree" completely before the next build can begin. A failed
// step ends the process with status 1, because figures from a partly built or partly removed tree
// would mean nothing.
extern char** environ;

namespace {

// O_EXCL makes a leftover file from an earlier sample an error, and a write of fewer than 6 bytes
// counts as a failure too.
void makeFile(int dir, const char* name) {
    int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "bench\n", 6) != 6) {
        std::perror("make file");
        std::exit(1);
    }
    ::close(fd);
}

// Returns an open descriptor for the new folder, which the caller must close.
int makeFolder(int dir, const char* name) {
    if (::mkdirat(dir, name, 0700) != 0) {
        std::perror("make folder");
        std::exit(1);
    }
    int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open folder");
        std::exit(1);
    }
    return fd;
}

void makeWide(int base) {
    int top = makeFolder(base, "tree");
    char name[32];
    for (int folder = 0; folder < 200; ++folder) {
        std::snprintf(name, sizeof name, "d%03d", folder);
        int dir = makeFolder(top, name);
        for (int file = 0; file < 100; ++file) {
            // The buffer that held the folder name can be reused here, because that folder is now
            // reached through its descriptor.
            std::snprintf(name, sizeof name, "f%03d", file);
            makeFile(dir, name);
        }
        ::close(dir);
    }
    ::close(top);
}

// Goes down one descriptor at a time, closing the parent once the child is open, so the depth does
// not use up descriptors. Level 0 puts its file in "tree" itself, and the last pass leaves an
// empty innermost folder: 1,001 folders and 1,000 files.
void makeDeep(int base) {
    int current = makeFolder(base, "tree");
    for (int level = 0; level < 1000; ++level) {
        makeFile(current, "f");
        int next = makeFolder(current, "d");
        ::close(current);
        current = next;
    }
    ::close(current);
}

double ours(int base) {
    auto start = std::chrono::steady_clock::now();
    auto removed = platform::removeTree(platform::IoContext::process(), base, "tree");
    auto end = std::chrono::steady_clock::now();
    if (!removed) {
        std::fprintf(stderr, "removeTree: %s\n", std::string(base::name(removed.error())).c_str());
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// The clock covers starting the rm process and waiting for it to exit, whereas ours() times a
// plain call within this process.
double rm(const std::string& path) {
    std::string tree = path + "/tree";
    const char* argv[] = {"rm", "-rf", tree.c_str(), nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::perror("rm");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto end = std::chrono::steady_clock::now();
    // The exit status has meaning only after a normal exit, so WIFEXITED is tested first.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "rm failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(end - start).count();
}

struct Summary {
    double min;
    double median;
};

// Takes a copy, so sorting leaves the caller's order alone. The samples must not be empty. With
// five of them the median is index 5 / 2 = 2, the third smallest.
Summary summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    if (argc > 1) {
        path = argv[1];
    } else {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/remove-tree-bench.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        path = pattern;
    }
    int base = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) {
        std::perror(path.c_str());
        return 1;
    }
    constexpr int kSamples = 5;
    struct Shape {
        const char* name;
        void (*make)(int);
    };
    for (const Shape& shape : {Shape{"wide: 20,000 files in 200 folders", makeWide},
                               Shape{"deep: 1,000 levels, a file at each", makeDeep}}) {
        std::vector<double> ourSamples;
        std::vector<double> rmSamples;
        for (int i = 0; i < kSamples; ++i) {
            shape.make(base);
            ::sync();
            ourSamples.push_back(ours(base));
            shape.make(base);
            ::sync();
            rmSamples.push_back(rm(path));
        }
        Summary a = summarise(ourSamples);
        Summary b = summarise(rmSamples);
        std::printf("%s\n  removeTree  min %8.1f ms  median %8.1f ms\n  rm -rf      min %8.1f ms  median %8.1f ms\n"
                    "  ratio ours/rm  min %.2f  median %.2f\n",
                    shape.name, a.min, a.median, b.min, b.median, a.min / b.min, a.median / b.median);
    }
    ::close(base);
    // Only a folder created here is removed, and rmdir succeeds only because the last sample left
    // it empty.
    if (argc <= 1)
        ::rmdir(path.c_str());
    return 0;
}
