// A minimal host process: loads the helper library given as the first argument and hands it
// the process through vnp_run (or the entry named by VNP_HOST_ENTRY). Further arguments are
// ignored (the library reads none).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    const char* entry = std::getenv("VNP_HOST_ENTRY");
    auto run = reinterpret_cast<void (*)(void*, void*)>(dlsym(library, entry ? entry : "vnp_run"));
    if (run == nullptr)
        return 2;
    run(nullptr, nullptr);
    return 0;
}
