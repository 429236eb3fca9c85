#include "platform/files/RecentlyUsed.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <array>
#include <limits>

#include "platform/files/FileError.h"
#include "platform/files/FileSystem.h"
#include "platform/files/Paths.h"
#include "platform/files/ResourceValues.h"
#include "platform/foundation/URL.h"

namespace nimbret::files {

namespace {

// Reads a fixed number of decimal digits; nothing when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(int year, int month, int day) {
    year -= month <= 2;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int yearOfEra = year - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
}

int daysInMonth(int year, int month) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// The path of a local file URL, or nothing for any other URL.
std::optional<std::string> localPath(std::string_view href) {
    constexpr std::string_view scheme = "file://";
    if (!href.starts_with(scheme)) return std::nullopt;
    href.remove_prefix(scheme.size());
    if (href.starts_with("localhost/")) href.remove_prefix(std::string_view("localhost").size());
    if (!href.starts_with("/")) return std::nullopt;
    // A query or fragment is no part of a file's path.
    href = href.substr(0, href.find_first_of("?#"));
    return percentDecoded(href);
}

std::optional<std::string> attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

bool named(const xmlNode* node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE && node->name != nullptr &&
           name == reinterpret_cast<const char*>(node->name);
}

}  // namespace

std::optional<Date> parseTimestamp(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // The record's dates are XML Schema dateTimes, whose calendar has no year zero.
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) ||
        *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    std::size_t at = 19;
    double fraction = 0;
    if (at < text.size() && text[at] == '.') {
        double scale = 0.1;
        std::size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (at < text.size()) {
        std::string_view zone = text.substr(at);
        if (zone == "Z" || zone == "z") {
            offsetMinutes = 0;
        } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
            auto hours = digits(zone, 1, 2), minutes = digits(zone, 4, 2);
            if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
            offsetMinutes = (*hours * 60 + *minutes) * (zone[0] == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
    }
    // Four-digit years keep every figure far inside the range of the arithmetic below.
    std::int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
                           *second - static_cast<std::int64_t>(offsetMinutes) * 60;
    return Date::fromUnixSeconds(static_cast<double>(seconds) + fraction);
}

LastUsedDates parseRecentlyUsed(std::string_view xbel) {
    LastUsedDates dates;
    // The record is written without a document type; entity declarations could only serve to blow up the
    // expansion of attribute values, so such a document is refused before it is parsed.
    if (xbel.find("<!ENTITY") != std::string_view::npos) return dates;
    if (xbel.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return dates;
    static const bool initialised = (xmlInitParser(), true);
    (void)initialised;
    xmlDoc* document = xmlReadMemory(xbel.data(), static_cast<int>(xbel.size()), "recently-used.xbel",
                                     nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (document == nullptr) return dates;
    xmlNode* root = xmlDocGetRootElement(document);
    if (root != nullptr && named(root, "xbel")) {
        for (xmlNode* node = root->children; node != nullptr; node = node->next) {
            if (!named(node, "bookmark")) continue;
            auto href = attribute(node, "href");
            auto path = href ? localPath(*href) : std::nullopt;
            if (!path) continue;
            std::optional<Date> latest;
            for (const char* key : {"visited", "modified"}) {
                auto text = attribute(node, key);
                auto date = text ? parseTimestamp(*text) : std::nullopt;
                if (date && (!latest || *date > *latest)) latest = date;
            }
            if (!latest) continue;
            auto [it, inserted] = dates.emplace(std::move(*path), *latest);
            if (!inserted && *latest > it->second) it->second = *latest;
        }
    }
    xmlFreeDoc(document);
    return dates;
}

RecentlyUsed::RecentlyUsed(std::filesystem::path bookmarkFile) : file_(std::move(bookmarkFile)) {}

std::filesystem::path RecentlyUsed::defaultBookmarkFile() {
    return dataHomeDirectory() / "recently-used.xbel";
}

RecentlyUsed& RecentlyUsed::shared() {
    static RecentlyUsed instance(defaultBookmarkFile());
    return instance;
}

std::optional<Date> RecentlyUsed::date(const std::string& path) {
    // Asked once per file a search considers, often of a home without the file: a missing file must cost a
    // status call, not an exception.
    const auto status = detail::statusAt(AT_FDCWD, file_.c_str(), true);
    if (status.errorNumber != 0 || !status.values.isRegularFile()) return std::nullopt;
    const ResourceValues& values = status.values;
    const Stamp stamp{values.contentModificationDate, values.fileSize, values.fileNumber};
    std::shared_ptr<const LastUsedDates> dates;
    {
        std::lock_guard lock(mutex_);
        if (stamp_ == stamp) dates = dates_;
    }
    if (!dates) {
        // Read and parse outside the lock; concurrent callers may both parse, the last one is kept.
        std::string text;
        try {
            text = system().readFile(file_, maximumFileSize);
        } catch (const FileError&) {
            return std::nullopt;
        }
        dates = std::make_shared<const LastUsedDates>(parseRecentlyUsed(text));
        std::lock_guard lock(mutex_);
        stamp_ = stamp;
        dates_ = dates;
    }
    auto it = dates->find(path);
    if (it == dates->end()) return std::nullopt;
    return it->second;
}

}  // namespace nimbret::files
