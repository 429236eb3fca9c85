// What an inotify descriptor reads, as the file-event stream takes it apart: the records never reach past the
// bytes read, each name holds no NUL, and laying the records out again and reading them back gives the same
// records.

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/files/InotifyRecords.h"
#include "support/ScriptedInotify.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    auto add = [&](const std::string& name, const std::vector<files::InotifyRecord>& records) {
        auto bytes = testsupport::inotifyBytes(records);
        seeds.add(name, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    add("create", {{1, IN_CREATE, 0, "notes.txt"}});
    add("rename", {{1, IN_MOVED_FROM | IN_ISDIR, 42, "old"}, {2, IN_MOVED_TO | IN_ISDIR, 42, "new"}});
    add("overflow", {{-1, IN_Q_OVERFLOW, 0, ""}, {3, IN_IGNORED, 0, ""}});
    add("self", {{4, IN_DELETE_SELF, 0, ""}, {4, IN_ATTRIB | IN_ISDIR, 0, ""}});
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const auto records =
        files::parseInotifyRecords(std::span(reinterpret_cast<const std::byte*>(data), size));
    std::size_t consumed = 0;
    for (const auto& record : records) {
        NIMBRET_PROMISE(record.name.find('\0') == std::string::npos);
        consumed += 16 + record.name.size();
    }
    NIMBRET_PROMISE(consumed <= size);
    NIMBRET_PROMISE(files::parseInotifyRecords(testsupport::inotifyBytes(records)) == records);
    return 0;
}
