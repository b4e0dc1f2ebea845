// CoreFoundation bundles on Linux: a bundle is its folder, its binary is the file named after
// the folder's stem inside it ("MediaRemote.framework/MediaRemote"), loaded with dlopen.
#pragma once

#include <memory>
#include <string>

namespace corefoundation {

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
