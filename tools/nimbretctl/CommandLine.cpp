/*
 * Turns the words of a command line into an Invocation: help, a session, or a request to one of
 * two services with its payload encoded as JSON. parseCommandLine first takes out the words that
 * apply to all commands, then hands the others to an Arguments object, from which the builder for
 * the command takes its options and last the remaining words. That order matters, because whatever
 * option is still untaken when the remaining words are read is reported as unknown. Input that
 * can't be used ends in a CommandLineError. splitLine does the step before this for text that
 * arrives as one line, splitting it into words with quotes and backslashes much as a shell does.
 */
#include "tools/nimbretctl/CommandLine.h"

#include <charconv>
#include <map>
#include <optional>
#include <utility>

#include "NimbretCore/embedding/ModelDownloadXPC.h"
#include "NimbretCore/engine/EngineMethod.h"
#include "NimbretCore/engine/FeedbackEvent.h"
#include "NimbretCore/indexing/SourceSettings.h"
#include "NimbretCore/recall/RecallRequest.h"
#include "NimbretCore/recall/SearchRequest.h"
#include "NimbretCore/recall/SearchToken.h"
#include "NimbretCore/records/ItemKind.h"
#include "NimbretCore/store/JournalEntry.h"
#include "NimbretCore/store/Outcome.h"
#include "platform/json/Json.h"

namespace nimbret::ctl {

namespace {

// The suggestions asked for when the command line names no limit.
constexpr std::int64_t defaultLimit = 10;
// The statistics window when "stats" names no number of days.
constexpr std::int64_t defaultDays = 7;

// Kept by hand, so an option added to a builder below, or a command added to waitFor, has to be
// added here too. The raw string starts right after its parenthesis so that the output begins with
// "Usage:" and not with an empty line.
constexpr std::string_view usageText =
    R"(Usage: nimbretctl [--pretty] [--wait] COMMAND [ARGUMENTS]
       nimbretctl [--pretty] session      (commands line by line from standard input, one connection)

Engine commands:
  status                                  the engine's status (--wait: until no scan or indexing runs)
  search TEXT... [--limit N] [--session UUID --revision N]
  cancelSearch --session UUID --revision N
  related [SELECTION...] [--app NAME] [--bundle ID] [--title TEXT] [--document PATH] [--url URL]
          [--focused TEXT] [--visible TEXT] [--recipient NAME]... [--origin accessibility|ocr|text|calendar]
          [--ambient] [--limit N] [--exclude ITEM]...
  settings [--include FOLDER]... [--exclude FOLDER]... [--exclude-kind KIND]... [--notes on|off]
           [--messages on|off] [--home FOLDER]       (--wait: until the rescan and its indexing have ended)
  feedback --entry ID --item ID --position N --outcome OUTCOME
  log JOURNAL-ENTRY-JSON
  stats [DAYS]
  touch PATH
  rescan | deleteIndex                    (--wait: until the rescan and its indexing have ended)
  deleteJournal

Model commands (the download service):
  model status                            (--wait: until the installation has ended)
  model install | retry                   installs the model, until the installation has ended

The settings last set are kept in $XDG_CONFIG_HOME/nimbretctl/settings.json (~/.config when it is unset) and
sent first to every engine the command connects to. Replies are printed as JSON, or as a table with --pretty.
Exit status: 0 on success, 1 when a service can't be reached or answers with an error (or the installation
fails), 2 for a command line that can't be used. nimbretctl --version prints the version.
)";

std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Works for bare values as well as records: 7 days become the one-byte text "7", and a path
// becomes a quoted JSON string.
template <class Record>
std::vector<std::uint8_t> payloadOf(const Record& record) {
    return bytes(json::encodeText(record));
}

// A command's words after its name: options given as "--name value" or "--name=value", flags, and the
// remaining words in order. Each option may be taken once; what is left untaken is an error.
class Arguments {
  public:
    // The constructor can't know which options take a value, so it keeps plain words in the same
    // list as the options, as entries with an empty name. For "tax --limit 5 return" the list is
    // tax, --limit, 5, return; asking for --limit later claims the 5, and rest() then returns tax
    // and return.
    Arguments(std::string command, std::vector<std::string> words) : command_(std::move(command)) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (word == "--") {
                // Kept apart from the other words so that they can be neither an option nor an
                // option's value: "--limit -- 5" fails because --limit has no value.
                positional_.insert(positional_.end(), words.begin() + std::ptrdiff_t(i) + 1, words.end());
                break;
            }
            // Words with a single dash count as plain, which lets a negative number follow its
            // option, as in "--exclude -3".
            if (word.size() > 2 && word.starts_with("--")) {
                const auto equals = word.find('=');
                if (equals != std::string::npos) {
                    // Split at the first "=", so "--title=a=b" has the value "a=b". "--title=" has
                    // an empty value, which counts as given.
                    options_.push_back({word.substr(0, equals), word.substr(equals + 1), true});
                } else {
                    options_.push_back({word, std::nullopt, false});
                }
            } else {
                options_.push_back({"", word, true});
            }
        }
    }

    // Every value of the option `name` (repeatable), in order.
    std::vector<std::string> values(std::string_view name) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < options_.size(); ++i) {
            Word& word = options_[i];
            // Entries already taken are skipped, so asking for the same option a second time finds
            // nothing.
            if (word.taken || word.name != name) continue;
            word.taken = true;
            if (word.hasValue) {
                out.push_back(*word.value);
            } else if (i + 1 < options_.size() && options_[i + 1].name.empty() && !options_[i + 1].taken) {
                // Claiming the word here keeps rest() from returning it as well. Just a plain,
                // unclaimed word directly after the option qualifies, so a value that itself
                // starts with "--" has to be written as "--title=--draft".
                options_[i + 1].taken = true;
                out.push_back(*options_[i + 1].value);
            } else {
                throw CommandLineError(command_ + ": " + std::string(name) + " needs a value.");
            }
        }
        return out;
    }

    // The value of the option `name` given at most once.
    std::optional<std::string> value(std::string_view name) {
        auto all = values(name);
        // A repeated option is refused instead of letting the first or last one win silently.
        if (all.size() > 1) throw CommandLineError(command_ + ": " + std::string(name) + " is given twice.");
        if (all.empty()) return std::nullopt;
        return std::move(all.front());
    }

    std::string requiredValue(std::string_view name) {
        auto found = value(name);
        if (!found) throw CommandLineError(command_ + ": " + std::string(name) + " is required.");
        return std::move(*found);
    }

    // Whether the flag `name` is given (without a value).
    bool flag(std::string_view name) {
        bool found = false;
        for (Word& word : options_) {
            if (word.taken || word.name != name) continue;
            if (word.hasValue)
                throw CommandLineError(command_ + ": " + std::string(name) + " takes no value.");
            // The word after a flag is left alone, so in "--ambient lease" the word "lease" still
            // reaches rest(). Repeating a flag does no harm, as each occurrence is taken.
            word.taken = found = true;
        }
        return found;
    }

    // The words that are no option's value, taken after every option was asked for. Fails on an unknown
    // option.
    std::vector<std::string> rest() {
        std::vector<std::string> out;
        for (Word& word : options_) {
            if (word.taken) continue;
            // An option is known only by having been asked for. Calling rest() too early would
            // therefore reject valid options, and fetching a new option after it would miss the
            // value.
            if (!word.name.empty()) throw CommandLineError(command_ + ": unknown option " + word.name + ".");
            out.push_back(*word.value);
        }
        // Words after "--" come last, which is also their order on the command line.
        out.insert(out.end(), positional_.begin(), positional_.end());
        // Emptying both lists means that a later rest() or none() finds nothing left.
        options_.clear();
        positional_.clear();
        return out;
    }

    // Ends commands that take no further words. It goes through rest(), so unknown options are
    // reported here too, and before any stray word.
    void none() {
        if (auto left = rest(); !left.empty())
            throw CommandLineError(command_ + " takes no argument \"" + left.front() + "\".");
    }

    const std::string& command() const { return command_; }

  private:
    struct Word {
        std::string name;  // "--name", or empty for a plain word
        std::optional<std::string> value;
        // True for plain words and for "--name=value", exactly the cases where `value` is set;
        // false for a bare "--name", whose value may be the next entry.
        bool hasValue = false;
        bool taken = false;
    };

    std::string command_;
    std::vector<Word> options_;
    std::vector<std::string> positional_;  // the words after "--"
};

template <class Integer>
Integer number(const std::string& command, std::string_view name, const std::string& text) {
    // from_chars stops at the first character that isn't part of the number, so "12x" leaves
    // `stop` before `end` and is refused. It also accepts no leading space or "+", reports a
    // number too large for the type as an error, and takes "-" for signed types only.
    Integer value{};
    const auto* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) {
        throw CommandLineError(command + ": " + std::string(name) + " needs a whole number, not \"" + text +
                               "\".");
    }
    return value;
}

// Lets "search tax return" and "search 'tax return'" ask for the same text.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// An absolute path for `text`: "~" and "~/..." under the home folder, a relative path under the working
// directory, "." and ".." steps resolved and no trailing "/" (the engine compares folders as exact texts).
std::string absolutePath(const std::string& command, const std::string& text, const Surroundings& at) {
    // Checked first because an empty text would otherwise count as relative and silently mean the
    // working directory.
    if (text.empty()) throw CommandLineError(command + ": a path can't be empty.");
    std::filesystem::path path;
    if (text == "~") {
        path = at.home;
    } else if (text.starts_with("~/")) {
        // The "~/" is cut off whole: joining "/docs" would replace the home folder, since an
        // absolute right-hand side wins. Other texts starting with "~", such as "~old", are
        // ordinary relative names.
        path = at.home / text.substr(2);
    } else {
        path = std::filesystem::path(text);
        if (path.is_relative()) path = at.workingDirectory / path;
    }
    // Works on the text alone, so the path needn't exist and symbolic links aren't followed.
    // Normalising can leave a trailing slash: under /work, "docs/../src/." becomes "/work/src/",
    // which the loop cuts to "/work/src". The size check keeps "/" itself from becoming empty.
    std::string out = path.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::vector<std::string> absolutePaths(const std::string& command, const std::vector<std::string>& texts,
                                       const Surroundings& at) {
    std::vector<std::string> out;
    for (const auto& text : texts) out.push_back(absolutePath(command, text, at));
    return out;
}

bool onOff(const std::string& command, std::string_view name, const std::string& text) {
    if (text == "on") return true;
    if (text == "off") return false;
    throw CommandLineError(command + ": " + std::string(name) + " is on or off, not \"" + text + "\".");
}

// Returns nothing only if the token is optional and both options are absent. One without the other
// is an error either way, because a search is identified by the pair.
std::optional<SearchToken> token(Arguments& arguments, bool required) {
    auto session = arguments.value("--session");
    auto revision = arguments.value("--revision");
    if (!session && !revision && !required) return std::nullopt;
    if (!session || !revision) {
        throw CommandLineError(arguments.command() + ": --session and --revision go together.");
    }
    auto uuid = UUID::parse(*session);
    if (!uuid) {
        throw CommandLineError(arguments.command() + ": --session needs a UUID, not \"" + *session + "\".");
    }
    // The revision is unsigned, so "-1" fails as not being a whole number.
    return SearchToken{*uuid, number<std::uint64_t>(arguments.command(), "--revision", *revision)};
}

std::int64_t limit(Arguments& arguments) {
    auto text = arguments.value("--limit");
    return text ? number<std::int64_t>(arguments.command(), "--limit", *text) : defaultLimit;
}

// Starts with no wait; parseCommandLine replaces that when --wait was given. Methods without
// arguments keep the empty payload.
Request engine(EngineMethod method, std::vector<std::uint8_t> payload = {}) {
    return Request{Service::engine, std::string(rawValue(method)), std::move(payload), Wait::none};
}

Request related(Arguments& arguments, const Surroundings& at) {
    ContextSnapshot context;
    context.appName = arguments.value("--app").value_or("");
    context.bundleID = arguments.value("--bundle").value_or("");
    context.windowTitle = arguments.value("--title").value_or("");
    // Resolved to an absolute path, because a relative one would mean nothing without this
    // command's working directory.
    if (auto path = arguments.value("--document")) context.documentPath = absolutePath("related", *path, at);
    context.url = arguments.value("--url");
    context.focusedText = arguments.value("--focused").value_or("");
    context.visibleText = arguments.value("--visible").value_or("");
    context.recipients = arguments.values("--recipient");
    // Words typed on a command line count as text unless --origin says otherwise.
    context.origin = ContextSnapshot::Origin::text;
    if (auto origin = arguments.value("--origin")) {
        auto known = contextOrigin(*origin);
        if (!known) throw CommandLineError("related: unknown origin \"" + *origin + "\".");
        context.origin = *known;
    }
    // The time comes from the surroundings and not from the clock, so the same words and
    // surroundings give the same request.
    context.capturedAt = at.now;
    RecallRequest request;
    request.trigger = arguments.flag("--ambient") ? Trigger::ambient : Trigger::pull;
    request.limit = limit(arguments);
    for (const auto& id : arguments.values("--exclude"))
        request.exclude.push_back(number<std::int64_t>("related", "--exclude", id));
    // Must stay after the last option is read. Having no words left is allowed here and gives an
    // empty selection, whereas search refuses an empty text.
    context.selection = joined(arguments.rest());
    request.context = std::move(context);
    return engine(EngineMethod::related, payloadOf(request));
}

Request settings(Arguments& arguments, const Surroundings& at) {
    // Starts from a fresh record each time, so the request carries the full settings: an option
    // left out gets the record's default, not the value sent by an earlier command.
    SourceSettings settings;
    settings.includes = absolutePaths("settings", arguments.values("--include"), at);
    settings.excludes = absolutePaths("settings", arguments.values("--exclude"), at);
    for (const auto& name : arguments.values("--exclude-kind")) {
        auto kind = itemKind(name);
        if (!kind) throw CommandLineError("settings: unknown item kind \"" + name + "\".");
        settings.excludedKinds.insert(*kind);
    }
    // Assigned only when the option is given, so that absence keeps the default and isn't read as
    // "off".
    if (auto notes = arguments.value("--notes")) settings.notes = onOff("settings", "--notes", *notes);
    if (auto messages = arguments.value("--messages"))
        settings.messages = onOff("settings", "--messages", *messages);
    if (auto home = arguments.value("--home")) settings.homeOverride = absolutePath("settings", *home, at);
    arguments.none();
    return engine(EngineMethod::settings, payloadOf(settings));
}

Request feedback(Arguments& arguments) {
    FeedbackEvent event;
    // The options are read in a fixed order, so if several are missing the error names the first
    // of them: --entry, --item, --position, then --outcome.
    event.entryID = number<std::int64_t>("feedback", "--entry", arguments.requiredValue("--entry"));
    event.itemID = number<std::int64_t>("feedback", "--item", arguments.requiredValue("--item"));
    event.position = number<std::int64_t>("feedback", "--position", arguments.requiredValue("--position"));
    const auto name = arguments.requiredValue("--outcome");
    auto known = outcome(name);
    if (!known) throw CommandLineError("feedback: unknown outcome \"" + name + "\".");
    event.outcome = *known;
    arguments.none();
    return engine(EngineMethod::feedback, payloadOf(event));
}

// The one word left after the options, or an error naming what it stands for.
std::string single(Arguments& arguments, std::string_view what) {
    // An empty list and a list of several words fail alike: both "touch" and "touch a b" give
    // "touch takes one path." A text with spaces must therefore be quoted to arrive as one word.
    auto words = arguments.rest();
    if (words.size() != 1) {
        throw CommandLineError(arguments.command() + " takes one " + std::string(what) + ".");
    }
    return std::move(words.front());
}

Request engineRequest(EngineMethod method, Arguments& arguments, const Surroundings& at) {
    // Each case has to end its reading with none(), rest() or single(), directly or in its
    // builder; without that, a misspelt option would be dropped unnoticed.
    switch (method) {
        case EngineMethod::status:
        case EngineMethod::rescan:
        case EngineMethod::deleteIndex:
        case EngineMethod::deleteJournal:
            arguments.none();
            return engine(method);
        case EngineMethod::related:
            return related(arguments, at);
        case EngineMethod::search: {
            SearchRequest request;
            // The limit and token are taken before the text, or their words would count as unknown
            // options.
            request.limit = limit(arguments);
            request.token = token(arguments, false);
            request.text = joined(arguments.rest());
            if (request.text.empty()) throw CommandLineError("search needs the text to search for.");
            return engine(method, payloadOf(request));
        }
        case EngineMethod::cancelSearch: {
            // Dereferencing is sound because token() with `required` set either returns a value or
            // throws.
            auto request = engine(method, payloadOf(*token(arguments, true)));
            arguments.none();
            return request;
        }
        case EngineMethod::settings:
            return settings(arguments, at);
        case EngineMethod::feedback:
            return feedback(arguments);
        case EngineMethod::log: {
            const auto text = single(arguments, "journal entry as JSON");
            try {
                // Decoded and encoded again instead of being passed on as typed, so a malformed
                // entry fails as a command line error before anything is sent, and the payload has
                // the record's own form.
                return engine(method, payloadOf(json::decodeText<JournalEntry>(text)));
            } catch (const json::DecodingError& error) {
                throw CommandLineError(std::string("log: not a journal entry: ") + error.what());
            }
        }
        case EngineMethod::stats: {
            auto words = arguments.rest();
            if (words.size() > 1) throw CommandLineError("stats takes at most one number of days.");
            const auto days =
                words.empty() ? defaultDays : number<std::int64_t>("stats", "DAYS", words.front());
            // The payload is the bare number, so "stats 30" sends "30" and "stats" alone sends
            // "7".
            return engine(method, payloadOf(days));
        }
        case EngineMethod::touch:
            return engine(method, payloadOf(absolutePath("touch", single(arguments, "path"), at)));
    }
    // Reached only by a method that has no case above.
    throw CommandLineError("unknown engine method");
}

Request modelRequest(Arguments& arguments) {
    // Maps the word typed to the service's method name; the two need not be alike, as "install"
    // asks for the start method.
    static const std::map<std::string, std::string_view, std::less<>> methods{
        {"status", ModelDownloadXPC::statusMethod},
        {"install", ModelDownloadXPC::startMethod},
        {"retry", ModelDownloadXPC::retryMethod},
    };
    auto words = arguments.rest();
    if (words.size() != 1 || !methods.contains(words.front())) {
        throw CommandLineError("model takes one of status, install and retry.");
    }
    const std::string method(methods.find(words.front())->second);
    // The download service ends with its connection, and its installation with it: the command keeps the
    // connection until the installation has ended.
    const Wait wait = method == ModelDownloadXPC::statusMethod ? Wait::none : Wait::download;
    return Request{Service::downloader, method, {}, wait};
}

// What --wait waits for after `request`, or an error for a command that starts nothing to wait for.
Wait waitFor(const Request& request) {
    // For install and retry this repeats the wait they already have; for "model status" it turns a
    // single answer into waiting for the installation.
    if (request.service == Service::downloader) return Wait::download;
    // Compared with the method name in the request, not with the word typed, so it relies on
    // engine() having filled it from the same rawValue.
    static const std::vector<std::string_view> indexing{
        rawValue(EngineMethod::status), rawValue(EngineMethod::settings), rawValue(EngineMethod::rescan),
        rawValue(EngineMethod::deleteIndex)};
    for (auto method : indexing) {
        if (request.method == method) return Wait::indexing;
    }
    throw CommandLineError("--wait applies to status, settings, rescan, deleteIndex and the model commands.");
}

}  // namespace

// The order of checks decides which error is reported: the command's own arguments come first, and
// whether --wait suits it is looked at only once its request has been built.
Invocation parseCommandLine(const std::vector<std::string>& words, const Surroundings& surroundings) {
    Invocation invocation;
    bool wait = false;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--") {
            // The "--" itself is passed on, since Arguments needs it to tell where options end.
            // "search -- --wait" thus looks for the text "--wait".
            rest.insert(rest.end(), words.begin() + std::ptrdiff_t(i), words.end());
            break;
        }
        // Recognised at any place before "--", so "status --pretty" and "--pretty status" are the
        // same. These words never reach Arguments, where they would be unknown options.
        if (words[i] == "--pretty") {
            invocation.pretty = true;
        } else if (words[i] == "--wait") {
            wait = true;
        } else {
            rest.push_back(words[i]);
        }
    }
    if (rest.empty()) throw CommandLineError("No command given.");
    const std::string command = rest.front();
    Arguments arguments(command, {rest.begin() + 1, rest.end()});
    if (command == "help" || command == "--help" || command == "-h") {
        arguments.none();
        invocation.kind = Invocation::Kind::help;
        return invocation;
    }
    if (command == "session") {
        arguments.none();
        // Waiting is chosen per request, and a session as a whole has none to attach it to.
        if (wait) throw CommandLineError("--wait applies to the commands of a session, not to the session.");
        invocation.kind = Invocation::Kind::session;
        return invocation;
    }
    invocation.kind = Invocation::Kind::request;
    if (command == "model") {
        invocation.request = modelRequest(arguments);
    } else if (auto method = engineMethod(command)) {
        invocation.request = engineRequest(*method, arguments, surroundings);
    } else {
        throw CommandLineError("Unknown command \"" + command + "\".");
    }
    // Runs last because it depends on the service and method of the finished request, and it
    // overrides the wait the builder set.
    if (wait) invocation.request.wait = waitFor(invocation.request);
    return invocation;
}

std::vector<std::string> splitLine(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word: '' sets it without adding a character, so an empty
    // argument is kept, while a run of blanks adds nothing.
    bool inWord = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inWord) words.push_back(std::move(word));
            // Clearing is needed after the move, which leaves the string with unspecified content.
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\\') {
            if (++i == line.size()) throw CommandLineError("The line ends in a backslash.");
            word += line[i];
        } else if (c == '\'') {
            const auto end = line.find('\'', i + 1);
            if (end == std::string_view::npos) throw CommandLineError("A single quote is not closed.");
            // Everything up to the closing quote is copied as it is, backslashes included. The
            // word isn't ended by a quote, so a'b c'd becomes the one word "ab cd".
            word += line.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            // Inside double quotes a backslash escapes only a quote or another backslash and is
            // otherwise kept, so "a\n" stays a, backslash, n. On leaving, `i` is at the closing
            // quote and the outer loop steps past it.
            for (++i;; ++i) {
                if (i == line.size()) throw CommandLineError("A double quote is not closed.");
                if (line[i] == '"') break;
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                    ++i;
                word += line[i];
            }
        } else {
            word += c;
        }
    }
    // The last word has no blank after it to end it. A blank line yields no words, which
    // parseCommandLine refuses as having no command.
    if (inWord) words.push_back(std::move(word));
    return words;
}

// The view points at a constant that lives as long as the program, so callers may keep it.
std::string_view usage() {
    return usageText;
}

}  // namespace nimbret::ctl
