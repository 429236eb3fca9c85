#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Date.h"

namespace nimbret::ctl {

// A command line that names no command, an unknown one, or arguments the command can't take. `what()` says
// what is wrong in one sentence.
class CommandLineError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class Service { engine, downloader };

// What to wait for after a request, polling the service's status.
enum class Wait {
    none,
    // The engine ready with no scan and no indexing run going on.
    indexing,
    // The model installation ended (ready or failed).
    download,
};

// One call of a service method, as the command line asks for it.
struct Request {
    Service service = Service::engine;
    std::string method;                 // the method name on the wire
    std::vector<std::uint8_t> payload;  // the JSON payload; empty for methods that read none
    Wait wait = Wait::none;

    bool operator==(const Request&) const = default;
};

// A parsed command line: one request, the session mode (commands read line by line from standard input), or
// the usage text.
struct Invocation {
    enum class Kind { request, session, help };
    Kind kind = Kind::help;
    Request request{};
    bool pretty = false;  // a readable table instead of the reply's JSON

    bool operator==(const Invocation&) const = default;
};

// What relative paths, "~" and the snapshot's capture time are resolved against.
struct Surroundings {
    std::filesystem::path workingDirectory;  // absolute
    std::filesystem::path home;              // absolute
    Date now;
};

// Parses the words after the program name. "--pretty" and "--wait" may stand anywhere; the first other word
// names the command. Payloads are built from the engine's request records, so a request that reaches a
// service is one its decoder accepts. Throws CommandLineError.
Invocation parseCommandLine(const std::vector<std::string>& words, const Surroundings& surroundings);

// Splits one line of the session mode into words as a shell would, without expansions: blanks separate
// words; single quotes keep everything up to the next single quote; double quotes keep everything up to the
// next unescaped double quote, where a backslash escapes '"' and '\'; a backslash outside quotes keeps the
// next character. Throws CommandLineError for an unterminated quote or a trailing backslash.
std::vector<std::string> splitLine(std::string_view line);

// The usage text, ending in a line break.
std::string_view usage();

}  // namespace nimbret::ctl
