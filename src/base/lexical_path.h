// Lexical forms of absolute paths; no file is consulted.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Empty and "." components dropped, each ".." removes the component before it (a ".." directly
// below "/" is dropped), components joined by single "/" after a leading "/", no trailing "/".
// "/" stays "/". Relative input is treated as if it began with "/".
std::string lexicalNormalForm(std::string_view absolutePath);

// True when the path is absolute and equals its lexical normal form.
bool isResolvedForm(std::string_view path);

// The last component of a path ("" for "/" or an empty path); trailing "/" are ignored.
std::string_view lastComponent(std::string_view path);

// Everything before the last component, without trailing "/"; "/" for a child of the root.
std::string_view parentPath(std::string_view path);

}  // namespace base
