#pragma once

#include <string>
#include <string_view>

/// Lexical clean-up of a slash path: runs of "/" become one, "." elements go,
/// ".." removes the element before it (and stays at the root), no trailing "/".
/// An empty path gives ".".
std::string cleanPath(std::string_view path);

/// Joins a relative path to the working directory and cleans the result.
/// Symbolic links are not resolved. Empty when the working directory is unknown.
std::string absolutePath(std::string_view path);

/// The last element: what follows the last "/" (the whole text when there is none).
std::string_view baseName(std::string_view path);

/// `dir` + "/" + `name`, cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

/// Everything before the last element, cleaned: "/a/b" gives "/a", "/a" gives "/", "a" gives ".".
std::string parentPath(std::string_view path);
