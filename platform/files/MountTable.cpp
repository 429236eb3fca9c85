/*
 * Turns the kernel's mount list into a set of unescaped mount points, looked up by exact text.
 * Reading goes through the file system seam and hands the text to parse, which takes one line at a
 * time and keeps its fifth field. A failed read gives no table, which a caller can tell from an
 * empty one.
 */
#include "platform/files/MountTable.h"

#include "platform/files/FileError.h"
#include "platform/files/FileSystem.h"

namespace nimbret::files {

namespace {

// Undoes the kernel's octal escapes ("\040" for a space).
std::string unescaped(std::string_view field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a space.
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

}  // namespace

MountTable MountTable::parse(std::string_view mountinfo) {
    MountTable table;
    while (!mountinfo.empty()) {
        auto end = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, end);
        // A last line without a newline takes all that is left; npos + 1 would be 0, and the loop
        // would never end.
        mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
        // Fields: mount id, parent id, major:minor, root, mount point, ...
        std::string_view rest = line;
        std::string_view field;
        int index = 0;
        while (index < 5) {
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            if (rest.empty()) break;
            auto space = rest.find(' ');
            field = rest.substr(0, space);
            rest.remove_prefix(space == std::string_view::npos ? rest.size() : space);
            ++index;
        }
        if (index == 5) table.points_.insert(unescaped(field));
    }
    return table;
}

std::optional<MountTable> MountTable::read(const std::filesystem::path& file) {
    try {
        // Files under /proc report size 0, but readFile reads on until the end, so the whole list
        // still arrives.
        return parse(system().readFile(file, maximumSize));
    } catch (const FileError&) {
        return std::nullopt;
    }
}

}  // namespace nimbret::files
