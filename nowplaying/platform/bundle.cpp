/*
 * Loads a framework folder's binary and looks up functions in it by name. Bundle::create derives
 * the binary's path, opens it and, if the binary exports the link hook, passes it the notification
 * centre before any caller can fetch a function.
 */
#include "platform/bundle.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "platform/notification_center.h"
#include "platform/system_link.h"

namespace corefoundation {

std::unique_ptr<Bundle> Bundle::create(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    std::string stem = folder;
    while (stem.size() > 1 && stem.back() == '/')
        stem.pop_back();
    stem = stem.substr(stem.rfind('/') + 1);
    // Without a dot rfind gives npos, and the whole folder name is kept.
    stem = stem.substr(0, stem.rfind('.'));
    std::string binary = folder + "/" + stem;
    // RTLD_NOW resolves the binary's functions here, so a missing one fails the load and not a
    // later call.
    void* handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    // Hand the framework the system services it would link against on macOS.
    static const platform::SystemLinkage linkage{&foundation::NotificationCenter::defaultCenter()};
    if (auto hook = reinterpret_cast<platform::LinkHook>(dlsym(handle, platform::kLinkHookName)))
        hook(&linkage);
    return std::unique_ptr<Bundle>(new Bundle(handle));
}

Bundle::~Bundle() = default;

void* Bundle::functionPointer(const char* name) const { return dlsym(m_handle, name); }

}  // namespace corefoundation
