#include "tools/nimbretctl/ReplyTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "NimbretCore/embedding/ModelDownloadStatus.h"
#include "NimbretCore/engine/EngineMethod.h"
#include "NimbretCore/recall/RecallResponse.h"
#include "platform/foundation/Date.h"
#include "platform/json/Json.h"
#include "tools/nimbretctl/DisplayWidth.h"

namespace nimbret::ctl {

namespace {

using json::Json;
using Rows = std::vector<std::vector<std::string>>;

bool isScalar(const Json& value) {
    return !value.is_object() && !value.is_array();
}

// A plain JSON value as text: strings without quotes, numbers and booleans as JSON writes them.
std::string scalar(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "-";
    return json::dump(value);
}

// Whether the member `key` holds a date, which the replies write as seconds since 2001.
bool isDateKey(std::string_view key) {
    return key.ends_with("At") || key.starts_with("last");
}

// A member's value as text: dates in local time ("2026-12-17 22:04:06"), anything else as scalar() writes it.
std::string cell(std::string_view key, const Json& value) {
    if (!value.is_number() || !isDateKey(key)) return scalar(value);
    const double seconds = Date::sinceReferenceDate(value.get<double>()).unixSeconds();
    if (!(seconds > -1e15 && seconds < 1e15)) return scalar(value);
    const std::time_t time = static_cast<std::time_t>(std::floor(seconds));
    std::tm local{};
    char buffer[64];
    if (::localtime_r(&time, &local) == nullptr ||
        std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return scalar(value);
    return buffer;
}

// A map with keys that are no strings, as the replies write it: [key, value, key, value, ...] with text keys
// (the item kinds) and plain values.
bool isKeyedList(const Json& value) {
    if (!value.is_array() || value.empty() || value.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < value.size(); i += 2) {
        if (!value[i].is_string() || !isScalar(value[i + 1]) || value[i + 1].is_string()) return false;
    }
    return true;
}

// Rows in columns as wide as their widest cell on the screen (displayWidth), separated by two blanks; the
// last column is not padded.
std::string columns(const Rows& rows, const std::string& indent = "") {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size());
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], displayWidth(row[i]));
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line = indent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - displayWidth(row[i]) + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

// The members of `object` as key/value rows, nested objects under dotted keys; lists of objects are
// collected in `tables` to be shown after the rows.
void flatten(const Json& object, const std::string& prefix, Rows& rows,
             std::vector<std::pair<std::string, const Json*>>& tables) {
    for (const auto& [key, value] : object.items()) {
        const std::string name = prefix + key;
        if (value.is_object()) {
            flatten(value, name + ".", rows, tables);
        } else if (value.is_array() && !value.empty() && value.front().is_object()) {
            tables.emplace_back(name, &value);
        } else if (isKeyedList(value)) {
            for (std::size_t i = 0; i < value.size(); i += 2)
                rows.push_back({name + "." + value[i].get<std::string>(), scalar(value[i + 1])});
        } else if (value.is_array()) {
            std::string list;
            for (const auto& element : value) list += (list.empty() ? "" : ", ") + scalar(element);
            rows.push_back({name, value.empty() ? "(none)" : list});
        } else {
            rows.push_back({name, cell(key, value)});
        }
    }
}

// A list of objects as a table whose columns are the plain members, in order of first appearance.
std::string objectTable(const Json& list) {
    std::vector<std::string> keys;
    for (const auto& element : list) {
        for (const auto& [key, value] : element.items()) {
            if (isScalar(value) && std::find(keys.begin(), keys.end(), key) == keys.end())
                keys.push_back(key);
        }
    }
    Rows rows{keys};
    for (const auto& element : list) {
        std::vector<std::string> row;
        for (const auto& key : keys) row.push_back(element.contains(key) ? cell(key, element[key]) : "-");
        rows.push_back(std::move(row));
    }
    return columns(rows, "  ");
}

std::string generic(const Json& value) {
    if (!value.is_object()) {
        if (value.is_array() && !value.empty() && value.front().is_object()) return objectTable(value);
        return scalar(value) + "\n";
    }
    Rows rows;
    std::vector<std::pair<std::string, const Json*>> tables;
    flatten(value, "", rows, tables);
    std::string out = columns(rows);
    for (const auto& [name, list] : tables) out += name + ":\n" + objectTable(*list);
    return out;
}

std::string fixed(double value, int digits) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    return buffer;
}

std::string suggestions(const RecallResponse& response) {
    if (response.suggestions.empty()) return "No suggestions (" + fixed(response.milliseconds, 1) + " ms).\n";
    Rows rows{{"#", "score", "confidence", "kind", "title", "reason", "path"}};
    std::size_t rank = 0;
    for (const auto& suggestion : response.suggestions) {
        rows.push_back({std::to_string(++rank), fixed(suggestion.score, 3), fixed(suggestion.confidence, 2),
                        std::string(rawValue(suggestion.item.kind)), suggestion.item.title, suggestion.reason,
                        suggestion.item.path});
    }
    return columns(rows) + std::to_string(response.suggestions.size()) + " suggestions in " +
           fixed(response.milliseconds, 1) + " ms.\n";
}

std::string megabytes(std::int64_t bytes) {
    return fixed(static_cast<double>(bytes) / 1e6, 1);
}

std::string download(const ModelDownloadStatus& status) {
    std::string out = "phase     " + std::string(rawValue(status.phase)) + "\n" + "received  " +
                      megabytes(status.received) + " of " + megabytes(status.total) + " MB (" +
                      fixed(status.fraction() * 100, 0) + " %)\n";
    if (status.error) out += "error     " + *status.error + "\n";
    return out;
}

}  // namespace

std::string replyTable(const Request& request, const std::string& reply) {
    Json value;
    try {
        value = json::parse(reply);
    } catch (const json::DecodingError&) {
        return reply + "\n";
    }
    try {
        if (request.service == Service::downloader) return download(json::decode<ModelDownloadStatus>(value));
        if (request.method == rawValue(EngineMethod::related) ||
            request.method == rawValue(EngineMethod::search))
            return suggestions(json::decode<RecallResponse>(value));
        if (request.method == rawValue(EngineMethod::log)) return "Journal entry " + scalar(value) + ".\n";
    } catch (const json::DecodingError&) {
        // Not the record the method replies with: shown as the JSON it is.
    }
    if (value.is_object() && value.empty()) return "Done.\n";
    return generic(value);
}

}  // namespace nimbret::ctl
