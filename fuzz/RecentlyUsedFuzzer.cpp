// The desktop's record of recently used files, read as XBEL: every path it yields is absolute (it came from a
// local file URL) with a finite date, reading the same text again gives the same dates, and a timestamp that
// parses is finite and lies within the years 0001 to 9999 (give or take a day for the offset).

#include <cmath>

#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/files/RecentlyUsed.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    seeds.add(
        "record",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<xbel version=\"1.0\"\n"
        "      xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\"\n"
        "      xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\"\n>\n"
        "  <bookmark href=\"file:///home/a/Report%202024.pdf\" added=\"2024-01-01T10:00:00.123456Z\" "
        "modified=\"2024-03-01T11:00:00.5Z\" visited=\"2024-02-01T12:00:00Z\">\n"
        "    <info>\n"
        "      <metadata owner=\"http://freedesktop.org\">\n"
        "        <mime:mime-type type=\"application/pdf\"/>\n"
        "        <bookmark:applications>\n"
        "          <bookmark:application name=\"Viewer\" exec=\"&apos;viewer %u&apos;\" "
        "modified=\"2024-03-01T11:00:00Z\" count=\"3\"/>\n"
        "        </bookmark:applications>\n"
        "      </metadata>\n"
        "    </info>\n"
        "  </bookmark>\n"
        "  <bookmark href=\"file://localhost/home/a/notes.md\" visited=\"2024-04-01T08:00:00+02:00\"/>\n"
        "  <bookmark href=\"https://example.com/x\" modified=\"2024-01-01T00:00:00Z\"/>\n"
        "</xbel>\n");
    seeds.add("entities",
              "<?xml version=\"1.0\"?><!DOCTYPE xbel [<!ENTITY a \"aaaa\">]>"
              "<xbel><bookmark href=\"file:///&a;\" modified=\"2024-01-01T00:00:00Z\"/></xbel>");
    seeds.add("timestamp", "2024-05-01T10:20:30.250000-01:30");
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string copy(reinterpret_cast<const char*>(data), size);

    const auto dates = files::parseRecentlyUsed(copy);
    for (const auto& [path, date] : dates) {
        NIMBRET_PROMISE(!path.empty() && path.front() == '/');
        NIMBRET_PROMISE(std::isfinite(date.unixSeconds()));
    }
    NIMBRET_PROMISE(files::parseRecentlyUsed(copy) == dates);

    if (const auto date = files::parseTimestamp(copy)) {
        NIMBRET_PROMISE(std::isfinite(date->unixSeconds()));
        NIMBRET_PROMISE(date->unixSeconds() >= -62135596800.0 - 86400 &&
                        date->unixSeconds() <= 253402300800.0 + 86400);
    }
    return 0;
}
