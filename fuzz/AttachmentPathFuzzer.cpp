// Attachment paths read from the chat database: whatever the stored path, an image file the reader accepts
// lies inside the Attachments folder beside the database both as written and with every link resolved, is a
// regular file and not a link, and is found again as the message's image at exactly that path.
//
// The input is the stored path. Its first byte chooses how the rest is taken: as written, under the
// Attachments folder (the path of most real rows), or under "~/" (which reaches the real home folder, where
// nothing of the fixture lies). The fixture beside the database holds files, a link to a file outside, a
// linked folder leading outside, a link to a file inside, and a folder.

#include <filesystem>
#include <fstream>

#include "NimbretCore/indexing/MessagesReader.h"
#include "fuzz/support/InputFile.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/files/Paths.h"

namespace nimbret::fuzz {

namespace {

namespace fs = std::filesystem;

struct Fixture {
    fs::path root = *files::resolvedPath(inputFolder());
    fs::path attachments = root / "Library" / "Messages" / "Attachments";
    MessagesReader reader{URL::fileURL((root / "Library" / "Messages" / "chat.db").string())};

    Fixture() {
        fs::create_directories(attachments / "ab" / "cd");
        fs::create_directories(attachments / "folder.jpg");
        fs::create_directories(root / "outside");
        for (const fs::path& file : {attachments / "ab" / "cd" / "IMG_1.jpg", attachments / "top.heic",
                                     root / "outside" / "secret.jpg", root / "Library" / "beside.jpg"})
            std::ofstream(file) << "x";
        std::error_code ignored;
        fs::create_directory_symlink(root / "outside", attachments / "linked", ignored);
        fs::create_symlink(root / "outside" / "secret.jpg", attachments / "out.jpg", ignored);
        fs::create_symlink(attachments / "top.heic", attachments / "in.jpg", ignored);
    }
};

const Fixture& fixture() {
    static const Fixture instance;
    return instance;
}

bool liesInside(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    seeds.add("inside", std::string("\x01") + "ab/cd/IMG_1.jpg");
    seeds.add("dots", std::string("\x01") + "ab/./cd/../../top.heic");
    seeds.add("parent", std::string("\x01") + "../../../outside/secret.jpg");
    seeds.add("linked-folder", std::string("\x01") + "linked/secret.jpg");
    seeds.add("linked-file", std::string("\x01") + "out.jpg");
    seeds.add("home", std::string("\x02") + "Library/Messages/Attachments/ab/cd/IMG_1.heic");
    seeds.add("absolute", std::string("\x00", 1) + "/etc/passwd");
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const auto& fixture = fuzz::fixture();
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string stored;
    switch (data[0] % 3) {
        case 0:
            stored = rest;
            break;
        case 1:
            stored = fixture.attachments.string() + "/" + rest;
            break;
        default:
            stored = "~/" + rest;
            break;
    }
    Attachment attachment;
    attachment.guid = "a";
    attachment.path = stored;
    attachment.mimeType = "image/jpeg";

    const auto url = fixture.reader.imageFileURL(attachment);
    if (!url) return 0;
    const std::string path = url->path();
    NIMBRET_PROMISE(fuzz::liesInside(path, fixture.attachments.string()));
    const auto resolved = files::resolvedPath(path);
    NIMBRET_PROMISE(resolved && fuzz::liesInside(resolved->string(), fixture.attachments.string()));
    NIMBRET_PROMISE(files::resourceValues(path).isRegularFile());
    Message message;
    message.attachments = {attachment};
    NIMBRET_PROMISE(fixture.reader.hasImageAttachment(message, path));
    return 0;
}
