#pragma once

// Path texts taken apart the way the file source's rules read them. Pure text operations: nothing is asked
// of the file system and nothing is normalised.

#include <string>
#include <string_view>

namespace nimbret::filenames {

// The last component of `path`, a trailing "/" ignored ("/a/b.txt" gives "b.txt", "/" gives "").
std::string_view lastComponent(std::string_view path);

// `path` without its last component, a trailing "/" ignored first: "/a/b" gives "/a", "/a" and "/" give "/",
// a bare name gives "".
std::string_view parent(std::string_view path);

// The text after the last "." of a file name; empty when there is none or the only "." leads the name.
std::string_view extension(std::string_view name);

// The file name without its last extension and its ".".
std::string_view withoutExtension(std::string_view name);

// Whether `path` equals the folder `folder` or lies under it ("/" after the folder; a folder given with a
// trailing "/" behaves the same). An empty folder names nothing and covers nothing.
bool liesIn(std::string_view path, std::string_view folder);

}  // namespace nimbret::filenames
