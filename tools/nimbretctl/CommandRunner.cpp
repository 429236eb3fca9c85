#include "tools/nimbretctl/CommandRunner.h"

#include <istream>
#include <ostream>
#include <string>
#include <thread>

#include "NimbretCore/embedding/ModelAssetError.h"
#include "NimbretCore/embedding/ModelDownloadStatus.h"
#include "NimbretCore/embedding/ModelDownloadXPC.h"
#include "NimbretCore/engine/EngineMethod.h"
#include "NimbretCore/engine/EngineStatus.h"
#include "platform/ipc/IpcError.h"
#include "platform/json/Json.h"
#include "tools/nimbretctl/ReplyTable.h"

namespace nimbret::ctl {

namespace {

// Idle polls after which a wait ends although it never saw the engine busy: a "settings" call that changed
// nothing starts no scan.
constexpr int idlePollsWithoutWork = 4;

const std::string statusMethod(rawValue(EngineMethod::status));
const std::string downloadStatusMethod(ModelDownloadXPC::statusMethod);

std::string count(std::int64_t value) {
    return std::to_string(value);
}

// The progress line of an engine status, or nothing once the engine is ready and idle.
std::optional<std::string> indexingLine(const EngineStatus& status) {
    const auto& progress = status.progress;
    if (!status.ready) return "Waiting for the engine to load...";
    switch (progress.phase) {
        case IndexProgress::Phase::scanning:
            return "Scanning: " + count(progress.scanned) + " items found";
        case IndexProgress::Phase::indexing:
            return "Indexing: " + count(progress.done) + " of " + count(progress.total);
        case IndexProgress::Phase::paused:
            return "Paused (" + progress.pausedReason.value_or("") + "): " + count(progress.done) + " of " +
                   count(progress.total);
        case IndexProgress::Phase::idle:
            break;
    }
    if (status.isScanning) return "Scanning";
    return std::nullopt;
}

// What the user can do about an engine error, when the command line knows it: the engine can't tell
// whether an installation is going on, since the download service is the client's to start.
std::optional<std::string> engineAdvice(const std::string& error) {
    if (error == ModelAssetError::missing().what())
        return "When no installation is going on, run \"nimbretctl model install\" to install the model.";
    return std::nullopt;
}

std::string downloadLine(const ModelDownloadStatus& status) {
    auto megabytes = [](std::int64_t bytes) { return std::to_string(bytes / 1'000'000); };
    return "Model " + std::string(rawValue(status.phase)) + ": " + megabytes(status.received) + " of " +
           megabytes(status.total) + " MB";
}

}  // namespace

CommandRunner::CommandRunner(ServiceCaller& services, std::ostream& out, std::ostream& err, Options options)
    : services_(services), out_(out), err_(err), options_(std::move(options)) {
    if (!options_.sleep)
        options_.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

int CommandRunner::run(const Invocation& invocation) {
    if (invocation.kind == Invocation::Kind::help) {
        out_ << usage();
        return exitSuccess;
    }
    try {
        return send(invocation.request, invocation.pretty);
    } catch (const ipc::IpcError& error) {
        err_ << "nimbretctl: " << error.what() << "\n";
    } catch (const SettingsFileError& error) {
        err_ << "nimbretctl: " << error.what() << "\n";
    }
    return exitFailure;
}

int CommandRunner::runSession(std::istream& in, bool pretty, const Surroundings& surroundings) {
    int status = exitSuccess;
    for (std::string line; std::getline(in, line);) {
        int outcome = exitSuccess;
        try {
            auto words = splitLine(line);
            if (words.empty()) continue;
            auto invocation = parseCommandLine(words, surroundings);
            if (invocation.kind == Invocation::Kind::session) {
                throw CommandLineError("A session runs no session of its own.");
            }
            invocation.pretty = invocation.pretty || pretty;
            outcome = run(invocation);
        } catch (const CommandLineError& error) {
            err_ << "nimbretctl: " << error.what() << "\n";
            outcome = exitUsage;
        }
        out_.flush();
        if (outcome != exitSuccess) status = exitFailure;
    }
    return status;
}

int CommandRunner::send(const Request& request, bool pretty) {
    // The status before the call tells a scan that the call started from one that ended before it. It is
    // asked only of an engine that already runs: the first call of a connection shapes the engine it loads,
    // so a status sent first would load it with settings other than those the call brings.
    std::optional<std::string> statusBefore;
    if (request.wait == Wait::indexing && request.method != statusMethod &&
        services_.isConnected(request.service)) {
        statusBefore = poll(request);
        if (!statusBefore) return exitFailure;
    }

    auto answer = services_.call(request.service, request.method, request.payload);
    if (answer.error) {
        failed(*answer.error);
        return exitFailure;
    }
    std::string reply = *answer.data;
    if (request.wait != Wait::none) {
        // A wait shows where it ended: the last status rather than the call's own reply. A wait that failed
        // has said why, and that is the command's one output.
        auto last = waitFor(request, statusBefore);
        if (!last) return exitFailure;
        reply = *last;
    }
    out_ << (pretty ? replyTable(request, reply) : reply + "\n");
    if (request.service == Service::downloader && request.method == downloadStatusMethod) {
        try {
            if (json::decodeText<ModelDownloadStatus>(reply).phase == ModelDownloadStatus::Phase::waiting) {
                err_ << "nimbretctl: \"waiting\" means that this download service has no installation going "
                        "on: each one starts so, whether the model is installed or not. Run \"nimbretctl "
                        "model install\" to install the model, or to find an installed one ready.\n";
            }
        } catch (const json::DecodingError&) {
        }
    }
    return exitSuccess;
}

void CommandRunner::failed(const std::string& error) {
    err_ << "nimbretctl: " << error << "\n";
    if (auto advice = engineAdvice(error)) err_ << "nimbretctl: " << *advice << "\n";
}

std::optional<std::string> CommandRunner::poll(const Request& request) {
    const std::string& method = request.service == Service::engine ? statusMethod : downloadStatusMethod;
    auto answer = services_.call(request.service, method, {});
    if (answer.error) {
        failed(*answer.error);
        return std::nullopt;
    }
    return answer.data;
}

std::optional<std::string> CommandRunner::waitFor(const Request& request,
                                                  const std::optional<std::string>& statusBefore) {
    std::optional<Date> scanBefore;
    if (statusBefore) {
        try {
            scanBefore = json::decodeText<EngineStatus>(*statusBefore).lastScanCompletedAt;
        } catch (const json::DecodingError&) {
        }
    }
    bool sawWork = request.method == statusMethod;
    int idlePolls = 0;
    for (;;) {
        auto text = poll(request);
        if (!text) return std::nullopt;
        try {
            if (request.service == Service::downloader) {
                const auto status = json::decodeText<ModelDownloadStatus>(*text);
                if (status.phase == ModelDownloadStatus::Phase::ready) return text;
                if (status.phase == ModelDownloadStatus::Phase::failed) {
                    failed(status.error.value_or("The installation failed."));
                    return std::nullopt;
                }
                // A start never leaves the phase waiting, so after one only a service that was never asked
                // reports it: the one that installed ended (any connection's end ends it) and the next
                // call started another, which has nothing in progress to wait for.
                if (status.phase == ModelDownloadStatus::Phase::waiting &&
                    request.method != downloadStatusMethod) {
                    err_ << "nimbretctl: The download service ended before the installation did, and the one "
                            "started in its place has none in progress. Run the command again to go on.\n";
                    return std::nullopt;
                }
                progress(downloadLine(status));
            } else {
                const auto status = json::decodeText<EngineStatus>(*text);
                if (!status.ready && status.error) {
                    // The engine could not be loaded; the next status would only try again.
                    failed(*status.error);
                    return std::nullopt;
                }
                if (auto line = indexingLine(status)) {
                    sawWork = true;
                    idlePolls = 0;
                    progress(*line);
                } else {
                    // Between a scan's end and the start of the indexing run it asked for, the engine is
                    // idle with items waiting: that is no end yet, unless it lasts as long as a wait for
                    // work that never comes (a run that failed leaves its items waiting).
                    const bool worked = sawWork || status.lastScanCompletedAt != scanBefore;
                    if (worked && status.counts.waiting == 0) return text;
                    if (++idlePolls >= idlePollsWithoutWork) return text;
                }
            }
        } catch (const json::DecodingError& error) {
            failed(std::string("The service's status is not readable: ") + error.what());
            return std::nullopt;
        }
        options_.sleep(options_.pollInterval);
    }
}

void CommandRunner::progress(const std::string& line) {
    if (line == lastProgress_) return;
    lastProgress_ = line;
    err_ << line << "\n";
    err_.flush();
}

}  // namespace nimbret::ctl
