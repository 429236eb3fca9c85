// Thread texts of chat messages: any thread of any texts renders the focal line whole, keeps the text within
// its length unless the focal line alone is longer, and yields valid UTF-8 for valid texts.
//
// The input is a list of messages separated by 0xFF bytes (which valid UTF-8 never holds). Each message is a
// flag byte (bit 0 from the user, bit 1 retracted, bit 2 a reaction, bit 3 without text, bit 4 with a photo,
// bits 5-7 its sender among a few handles, one unknown), a date byte (minutes from the focal message, signed,
// times 5) and its text, repaired to UTF-8 as the chat reader hands texts out. The first message is the focal
// one; it also stands in the thread unless its flag asks otherwise.

#include <string_view>

#include "NimbretCore/indexing/MessagesReader.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/text/Characters.h"
#include "platform/text/UTF8.h"

namespace nimbret::fuzz {

namespace {

Message messageOf(std::string_view record, std::int64_t rowID) {
    Message message;
    message.rowID = rowID;
    message.guid = "m" + std::to_string(rowID);
    const auto flags = static_cast<std::uint8_t>(record.empty() ? 0 : record[0]);
    const auto minutes = static_cast<std::int8_t>(record.size() < 2 ? 0 : record[1]);
    message.isFromMe = flags & 1;
    message.isRetracted = flags & 2;
    if (flags & 4) message.kind = Message::Kind::reaction;
    if (!(flags & 8))
        message.text = utf8::repaired(record.size() > 2 ? record.substr(2) : std::string_view());
    if (flags & 16) {
        Attachment photo;
        photo.guid = "p";
        photo.mimeType = "image/png";
        message.attachments.push_back(photo);
    }
    message.handleID = flags >> 5;
    message.date = Date::sinceReferenceDate(700'000'000.0 + minutes * 5 * 60.0);
    return message;
}

std::string seed(std::initializer_list<std::string> records) {
    std::string joined;
    for (const auto& record : records) {
        if (!joined.empty()) joined += '\xFF';
        joined += record;
    }
    return joined;
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    seeds.add("short", seed({std::string("\x01\x00", 2) + "focal", std::string("\x20\xFE", 2) + "before"}));
    seeds.add("long", seed({std::string("\x01\x00", 2) + std::string(1500, 'f'),
                            std::string("\x00\x01", 2) + std::string(400, 'x'),
                            std::string("\x41\x02", 2) + std::string(400, 'y')}));
    seeds.add("graphemes",
              seed({std::string("\x00\x00", 2) + "e\xCC\x81\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9",
                    std::string("\x18\xFA", 2), std::string("\x02\x01", 2) + "gone"}));
    seeds.add("out-of-window",
              seed({std::string("\x00\x00", 2) + "now", std::string("\x00\x07", 2) + "later"}));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<Message> thread;
    for (std::size_t start = 0; start <= input.size() && thread.size() < 16;) {
        const std::size_t end = std::min(input.find('\xFF', start), input.size());
        thread.push_back(
            fuzz::messageOf(input.substr(start, end - start), static_cast<std::int64_t>(thread.size()) + 1));
        start = end + 1;
    }
    const Message focal = thread.front();
    if (focal.isRetracted || focal.kind != Message::Kind::normal) thread.erase(thread.begin());
    const MessagesReader::Handles handles = {
        {1, {.rowID = 1, .address = "+15550001", .service = "SMS"}},
        {2, {.rowID = 2, .address = "b@example.com", .service = "iMessage"}}};

    const std::string text = MessagesReader::threadText(focal, thread, handles);
    const std::string focalLine = MessagesReader::threadLine(focal, MessagesReader::focalCharacters, handles);
    NIMBRET_PROMISE(text.find(focalLine) != std::string::npos);
    NIMBRET_PROMISE(characterCount(text) <= MessagesReader::threadCharacters || text == focalLine);
    NIMBRET_PROMISE(utf8::repaired(text) == text);
    return 0;
}
