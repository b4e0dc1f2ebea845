/*
 * Works on path text alone: lexicalNormalForm splits at slashes and keeps a stack of components,
 * isResolvedForm compares a path with that result, and the last two functions return views into
 * their argument, which must outlive them.
 */
#include "base/lexical_path.h"

#include <vector>

namespace base {

std::string lexicalNormalForm(std::string_view absolutePath) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound includes size() so that i can stand just past a trailing slash; the empty part
    // found there is dropped.
    while (i <= absolutePath.size()) {
        std::size_t slash = absolutePath.find('/', i);
        if (slash == std::string_view::npos)
            slash = absolutePath.size();
        std::string_view part = absolutePath.substr(i, slash - i);
        // In /a/../../b the first .. removes a, the second finds nothing to remove, and the result
        // is /b.
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = slash + 1;
    }
    if (parts.empty())
        return "/";
    std::string out;
    for (std::string_view part : parts) {
        out.push_back('/');
        out.append(part);
    }
    return out;
}

bool isResolvedForm(std::string_view path) {
    return !path.empty() && path.front() == '/' && lexicalNormalForm(path) == path;
}

std::string_view lastComponent(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parentPath(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    // For /a the slash itself is the parent; an empty result is kept for paths without a slash.
    if (slash == 0)
        return path.substr(0, 1);
    return path.substr(0, slash);
}

}  // namespace base
