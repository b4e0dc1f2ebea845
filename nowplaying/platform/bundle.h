// CoreFoundation bundles on Linux: a bundle is its folder, its binary is the file named after
// the folder's stem inside it ("MediaRemote.framework/MediaRemote"), loaded with dlopen.
// Fixed macOS locations are looked up below MACOS_SYSTEM_ROOT when that variable is set.
#pragma once

#include <memory>
#include <string>

namespace corefoundation {

// Maps a fixed macOS path (starting with "/") below MACOS_SYSTEM_ROOT when it is set.
std::string systemPath(const std::string& macosPath);

class Bundle {
public:
    // Opens the bundle folder and loads its binary; nullptr when either fails.
    static std::unique_ptr<Bundle> create(const std::string& folder);
    ~Bundle();  // keeps the binary loaded: code in it may still run
    void* functionPointer(const char* name) const;

private:
    explicit Bundle(void* handle) : m_handle(handle) {}
    void* m_handle;
};

}  // namespace corefoundation
