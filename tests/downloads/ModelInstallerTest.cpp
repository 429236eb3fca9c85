// The model installer against a local catalogue: whole installs, resumed and restarted transfers, files
// that fail their checks, answers that are not the file, and the status through every phase.

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "NimbretCore/embedding/ModelAssetError.h"
#include "platform/files/BackupExclusion.h"
#include "support/FaultyFileSystem.h"
#include "tests/downloads/InstallerFixture.h"

namespace nimbret {
namespace {

using Phase = ModelDownloadStatus::Phase;
using testsupport::fileContents;
using testsupport::LoopbackHttpServer;

// Tests compare the whole error text, so the prefix the installer puts before its failures is part
// of the expected string. A redirect, a missing file, a server error and an answer that isn't HTTP
// must all end in this same sentence.
const std::string unavailable =
    std::string(ModelInstaller::failurePrefix) +
    "The model download isn't available right now. Check your connection and retry.";

// GoogleTest builds a new fixture object for each test, so `root` and `server` start empty in
// each. Rounds of a loop inside one test share them: requests add up and files stay unless the
// loop clears them.
class ModelInstallerTest : public testsupport::InstallerFixture {};

TEST_F(ModelInstallerTest, InstallsEveryFileAndMovesTheModelIntoPlace) {
    const auto descriptor = publishModel();
    const auto subject = installer(descriptor);
    // The total is known before anything starts, since it is the sum of the descriptor's sizes:
    // 700 + 3,145,733 + 90,000 = 3,236,433 bytes.
    EXPECT_EQ(subject->status(), ModelDownloadStatus(Phase::waiting, 0, descriptor.totalBytes()));

    // Watch the status while it installs: received never passes the total and never runs backwards within
    // one attempt.
    std::atomic<bool> watching = true;
    // Written by the watcher thread alone until the join and read here after it, so the vector
    // needs no lock. The atomic flag is what the two threads share meanwhile.
    std::vector<ModelDownloadStatus> seen;
    std::thread watcher([&] {
        while (watching) {
            seen.push_back(subject->status());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // `start` returns while the work goes on elsewhere: the answer is the first status of the
    // attempt, not its result. The watcher already runs, so its samples can begin with the waiting
    // phase.
    EXPECT_EQ(subject->start(false), ModelDownloadStatus(Phase::verifying, 0, descriptor.totalBytes()));
    const auto status = finished(*subject);
    // The flag has to fall before the join, or the watcher's loop would not end. Keep fatal
    // assertions out of the stretch between creating the thread and joining it: an early return
    // would destroy a joinable thread, which terminates the process.
    watching = false;
    watcher.join();

    EXPECT_EQ(status, ModelDownloadStatus(Phase::ready, descriptor.totalBytes(), descriptor.totalBytes()));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_LE(seen[i].received, seen[i].total);
        EXPECT_EQ(seen[i].total, descriptor.totalBytes());
        if (i > 0) {
            EXPECT_GE(seen[i].received, seen[i - 1].received);
        }
    }
    EXPECT_TRUE(ModelAssets::isInstalled(descriptor, root.path()));
    for (const auto& file : descriptor.files) {
        EXPECT_TRUE(ModelAssets::matches(file, modelFolder() / file.name)) << file.name;
        EXPECT_EQ(requestsFor(file.name), 1u);
    }
    // The marker in the model folder is a descriptor in its own right, and reading it back must
    // give the one that was installed.
    EXPECT_EQ(ModelDescriptor::read(modelFolder() / "verified.json"), descriptor);
    EXPECT_EQ(rootEntries(), std::vector<std::string>{"test-model"})
        << "no staging folder or temporary file left";
    // Sizes and digests are those of the plain bytes, so the request has to rule out a compressed
    // body. With no resume data there is nothing to ask a range for.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.header("accept-encoding"), "identity");
        EXPECT_FALSE(request.header("range"));
    }
    // Ready is final.
    EXPECT_EQ(subject->start(true), status);
    // A report that arrives after the end must be dropped; if it counted, `received` would fall
    // from the total to 1 on a finished model.
    subject->reportProgress(1);
    EXPECT_EQ(subject->status(), status);
}

// The second installer shares nothing with the first but the folder on disk, so what it knows of
// the model must come from there. It still passes through verifying and reports the full total as
// received, though no byte is transferred.
TEST_F(ModelInstallerTest, FindsAnInstalledModelWithoutTheNetwork) {
    const auto descriptor = publishModel();
    const auto first = installer(descriptor);
    first->start(false);
    ASSERT_EQ(finished(*first).phase, Phase::ready);
    const auto requests = server.requests().size();

    const auto second = installer(descriptor);
    EXPECT_EQ(second->start(false).phase, Phase::verifying);
    EXPECT_EQ(finished(*second),
              ModelDownloadStatus(Phase::ready, descriptor.totalBytes(), descriptor.totalBytes()));
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_FALSE(std::filesystem::exists(staging()));
}

// What counts in the staging folder is the content, not the presence of a name. The two good files
// repeat the sizes and seeds of `publishModel`, so their digests match; the five bytes of "stale"
// cannot match a file of 3,145,733 bytes and are replaced by one full request.
TEST_F(ModelInstallerTest, FilesVerifiedByAnEarlierAttemptAreNotFetchedAgain) {
    const auto descriptor = publishModel();
    std::filesystem::create_directories(staging());
    // Two of the three files are in place from before; one is there with the wrong bytes.
    std::ofstream(staging() / "config.json", std::ios::binary) << testsupport::patternBytes(700, 1);
    std::ofstream(staging() / "tokenizer.json", std::ios::binary) << testsupport::patternBytes(90'000, 3);
    std::ofstream(staging() / "model.safetensors", std::ios::binary) << "stale";
    const auto subject = installer(descriptor);
    subject->start(false);
    ASSERT_EQ(finished(*subject).phase, Phase::ready);
    EXPECT_EQ(requestsFor("config.json"), 0u);
    EXPECT_EQ(requestsFor("tokenizer.json"), 0u);
    EXPECT_EQ(requestsFor("model.safetensors"), 1u);
    EXPECT_TRUE(ModelAssets::isInstalled(descriptor, root.path()));
}

TEST_F(ModelInstallerTest, ACutTransferIsResumedFromItsResumeDataOnRetry) {
    const auto descriptor = publishModel();
    // One answer for the model file is cut after 1,000,000 bytes; the next request for it is
    // answered in full, which lets the retry succeed against the same server.
    server.cutOffAfter(1'000'000, 1, filePath("model.safetensors"));
    const auto subject = installer(descriptor);
    subject->start(false);
    const auto failed = finished(*subject);
    EXPECT_EQ(failed.phase, Phase::failed);
    EXPECT_EQ(failed.error, std::string(ModelInstaller::failurePrefix) + "The network connection was lost.");
    // The 700 bytes of config.json count too. The bound is 1,000,700 - 524,288 = 476,412, which
    // leaves the reported progress up to 512 KiB behind the bytes the server sent.
    EXPECT_GE(failed.received, 700 + 1'000'000 - 512 * 1024) << "the bytes received before the cut";
    EXPECT_TRUE(std::filesystem::exists(staging() / "model.safetensors.resume"));
    EXPECT_TRUE(std::filesystem::exists(staging() / "config.json"));
    EXPECT_FALSE(std::filesystem::exists(modelFolder()));
    // The staging folder is left out of backups wherever the file system keeps user attributes.
    const auto probe = root / "probe";
    std::ofstream(probe) << "";
    // An ordinary file shows whether the attribute survives on this file system at all. Where it
    // doesn't, the check on the staging folder is skipped instead of failing.
    files::setExcludedFromBackup(probe);
    if (files::isExcludedFromBackup(probe)) {
        EXPECT_TRUE(files::isExcludedFromBackup(staging()));
    }
    // The probe has to go, because the root's entries are compared as a whole at the end of the
    // test.
    std::filesystem::remove(probe);

    // The partial file of a transfer cut short by the end of its process is removed; the one the resume
    // data names is kept.
    std::ofstream(root / ".download-Abc123") << "abandoned";

    // A plain start after a failure changes nothing; a retry starts again, keeping `received` for now.
    EXPECT_EQ(subject->start(false), failed);
    // The retry drops the error and goes back to verifying, while `received` stays at its old
    // value until the files in place have been counted again.
    const auto retried = subject->start(true);
    EXPECT_EQ(retried, ModelDownloadStatus(Phase::verifying, failed.received, failed.total));
    EXPECT_EQ(finished(*subject).phase, Phase::ready);

    const auto requests = server.requests();
    ASSERT_EQ(requestsFor("model.safetensors"), 2u);
    // Searching from the back finds the latest request for the file, the resumed one. The
    // assertion above guarantees a match, so the iterator can be dereferenced, and it points into
    // the local copy `requests`, not into the server's list.
    const auto resumed = std::find_if(requests.rbegin(), requests.rend(), [&](const auto& request) {
        return request.path == filePath("model.safetensors");
    });
    // The range starts at the exact byte of the cut, so nothing is fetched twice. `If-Range` makes
    // it conditional: should the file have changed on the server, the answer is the whole file and
    // not a tail that doesn't fit the bytes already held.
    EXPECT_EQ(resumed->header("range"), "bytes=1000000-");
    EXPECT_TRUE(resumed->header("if-range"));
    EXPECT_EQ(requestsFor("config.json"), 1u) << "the verified file is counted, not fetched";
    EXPECT_TRUE(ModelAssets::isInstalled(descriptor, root.path()));
    EXPECT_FALSE(std::filesystem::exists(modelFolder() / "model.safetensors.resume"));
    // Covers three leftovers at once: the staging folder, the partial file the resume data named
    // and the abandoned `.download-Abc123` must all be gone.
    EXPECT_EQ(rootEntries(), std::vector<std::string>{"test-model"});
}

TEST_F(ModelInstallerTest, AServerThatIgnoresTheRangeStartsTheFileOver) {
    const auto descriptor = publishModel();
    server.cutOffAfter(800'000, 1, filePath("model.safetensors"));
    const auto subject = installer(descriptor);
    subject->start(false);
    ASSERT_EQ(finished(*subject).phase, Phase::failed);
    ASSERT_TRUE(std::filesystem::exists(staging() / "model.safetensors.resume"));

    // The full body now answers a request for the tail. Appended to the 800,000 bytes already held
    // it would make 3,945,733 bytes instead of 3,145,733, so the partial file has to be started
    // over for the check below to pass.
    server.setBehaviour(LoopbackHttpServer::Behaviour::ignoreRange);
    subject->start(true);
    ASSERT_EQ(finished(*subject).phase, Phase::ready);
    const auto requests = server.requests();
    const auto resumed = std::find_if(requests.rbegin(), requests.rend(), [&](const auto& request) {
        return request.path == filePath("model.safetensors");
    });
    EXPECT_TRUE(resumed->header("range")) << "the resumed request asked for a range";
    EXPECT_TRUE(ModelAssets::matches(descriptor.files[1], modelFolder() / "model.safetensors"));
}

TEST_F(ModelInstallerTest, UnusableResumeDataMeansTheFileStartsOver) {
    const auto descriptor = publishModel();
    std::filesystem::create_directories(staging());
    const auto victim = root / "victim";
    std::ofstream(victim) << "keep me";
    // Well-formed resume data with the right URL, but its partial file is `victim`, which no
    // download created. Following it would append model bytes to that file or move it away.
    const auto foreign = R"({"url":")" + server.url(filePath("model.safetensors")) +
                         R"(","received":5,"etag":"\"e\"","partialFile":")" + victim.string() + R"("})";
    for (const std::string& text : {std::string("garbage"), foreign}) {
        std::ofstream(staging() / "model.safetensors.resume") << text;
        std::filesystem::remove_all(modelFolder());
        const auto subject = installer(descriptor);
        subject->start(false);
        EXPECT_EQ(finished(*subject).phase, Phase::ready) << text;
        EXPECT_FALSE(server.requests().back().header("range"));
        // Prepares the next round: the finished folder becomes the staging folder again, minus the
        // model file. The other two files are then in place, and the model file is the one to be
        // fetched, with the next resume text beside it. The rename works because the installation
        // left no staging folder behind.
        std::filesystem::rename(modelFolder(), staging());
        std::filesystem::remove(staging() / "model.safetensors");
    }
    EXPECT_EQ(fileContents(victim), "keep me");
}

TEST_F(ModelInstallerTest, AFileThatFailsItsCheckIsDeletedAndFetchedAgainOnRetry) {
    // A body of the wrong length, and one of the right length with other bytes.
    for (const auto& wrong : {testsupport::patternBytes(90'001, 3), testsupport::patternBytes(90'000, 4)}) {
        SCOPED_TRACE(wrong.size());
        // A model installed by the round before would be found on disk and nothing would be
        // fetched, so each round starts from an empty root.
        std::filesystem::remove_all(root.path());
        std::filesystem::create_directories(root.path());
        const auto descriptor = publishModel();
        // Replaces the served bytes after `publishModel` has built the descriptor, so the
        // descriptor keeps the size and digest of the right contents. Serving first would be
        // undone by `publishModel`.
        server.serve(filePath("tokenizer.json"), wrong);
        const auto subject = installer(descriptor);
        subject->start(false);
        const auto failed = finished(*subject);
        EXPECT_EQ(failed.phase, Phase::failed);
        EXPECT_EQ(failed.error,
                  std::string(ModelInstaller::failurePrefix) +
                      "The download of tokenizer.json didn't pass its integrity check. Please retry.");
        EXPECT_FALSE(std::filesystem::exists(staging() / "tokenizer.json"));
        EXPECT_TRUE(std::filesystem::exists(staging() / "model.safetensors")) << "the staging folder is kept";
        EXPECT_FALSE(std::filesystem::exists(modelFolder()));

        server.serve(filePath("tokenizer.json"), testsupport::patternBytes(90'000, 3));
        // Requests add up over both rounds, so the count is compared with its value just before
        // the retry and not with a fixed number.
        const auto before = requestsFor("model.safetensors");
        subject->start(true);
        EXPECT_EQ(finished(*subject).phase, Phase::ready);
        EXPECT_EQ(requestsFor("model.safetensors"), before);
        EXPECT_TRUE(ModelAssets::isInstalled(descriptor, root.path()));
    }
}

TEST_F(ModelInstallerTest, AnAnswerOfAnotherSizeIsRefusedBeforeItPassesTheFilesSize) {
    struct Case {
        const char* name;
        std::size_t servedBytes;  // for the model file of 3 MiB + 5 bytes
        LoopbackHttpServer::Behaviour behaviour;
        bool announced;  // whether the answer tells its length
    };
    // Must stay equal to the size of model.safetensors in `publishModel`, 3,145,733 bytes; the
    // served sizes and the bound on progress are derived from it.
    const std::size_t size = 3 * 1024 * 1024 + 5;
    for (const auto& [name, servedBytes, behaviour, announced] :
         {Case{"a longer length announced", 16 * size, LoopbackHttpServer::Behaviour::normal, true},
          Case{"a shorter length announced", size - 1, LoopbackHttpServer::Behaviour::normal, true},
          Case{"more bytes without a length", 16 * size, LoopbackHttpServer::Behaviour::noLength, false}}) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(root.path());
        std::filesystem::create_directories(root.path());
        server.setBehaviour(LoopbackHttpServer::Behaviour::normal);
        const auto descriptor = publishModel();
        server.serve(filePath("model.safetensors"), testsupport::patternBytes(servedBytes, 2));
        // The behaviour holds for the whole server, so in the last case config.json comes without
        // a length as well. It is still accepted, since the error names model.safetensors, the
        // file after it.
        server.setBehaviour(behaviour);
        const auto subject = installer(descriptor);
        subject->start(false);
        const auto failed = finished(*subject);
        EXPECT_EQ(failed.error,
                  std::string(ModelInstaller::failurePrefix) +
                      "The download of model.safetensors didn't pass its integrity check. Please retry.");
        // The progress counts the bytes written: config.json's, and of the model file none past its size,
        // none at all when the answer told another length.
        const std::int64_t before = descriptor.files[0].size;
        // An announced length that differs is refused before a byte is written, leaving exactly
        // the 700 of config.json. Without one the installer finds out while reading, so up to 700
        // + 3,145,733 = 3,146,433 may have been counted.
        if (announced) {
            EXPECT_EQ(failed.received, before);
        } else {
            EXPECT_LE(failed.received, before + std::int64_t(size));
        }
        EXPECT_EQ(rootEntries(), std::vector<std::string>{".test-model-partial"})
            << "the temporary file is deleted";
        EXPECT_FALSE(std::filesystem::exists(staging() / "model.safetensors"));
        // Bytes of a wrong answer are no use to a later attempt, so unlike a lost connection this
        // failure leaves nothing to resume from.
        EXPECT_FALSE(std::filesystem::exists(staging() / "model.safetensors.resume"));
    }
}

TEST_F(ModelInstallerTest, AnswersThatAreNotTheFileFailTheInstallation) {
    for (auto behaviour :
         {LoopbackHttpServer::Behaviour::redirect, LoopbackHttpServer::Behaviour::notFound,
          LoopbackHttpServer::Behaviour::serverError, LoopbackHttpServer::Behaviour::notHTTP}) {
        const auto descriptor = publishModel();
        server.setBehaviour(behaviour);
        const auto before = server.requests().size();
        const auto subject = installer(descriptor);
        subject->start(false);
        const auto failed = finished(*subject);
        EXPECT_EQ(failed.phase, Phase::failed);
        EXPECT_EQ(failed.error, unavailable);
        // One request per round also shows that the installation stops at the first file that
        // fails and doesn't go on to the others. The root is shared by the rounds, but no file
        // ever gets into staging, so each begins with config.json again.
        EXPECT_EQ(server.requests().size(), before + 1) << "a redirect is not followed";
        EXPECT_EQ(rootEntries(), std::vector<std::string>{".test-model-partial"})
            << "the temporary file is deleted";
        EXPECT_TRUE(std::filesystem::is_empty(staging())) << "no resume data";
    }
}

TEST_F(ModelInstallerTest, ASecondStartJoinsTheRunningInstallation) {
    const auto descriptor = publishModel();
    server.holdResponses(true);
    const auto subject = installer(descriptor);
    subject->start(false);
    // Once the server has logged a request whose answer it holds back, the installation stands
    // still in the downloading phase. The statuses below can then be compared exactly, without
    // racing against progress.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !server.requests().empty(); }));
    const auto running = subject->status();
    EXPECT_EQ(running.phase, Phase::downloading);
    EXPECT_EQ(subject->start(false), running);
    // Asking for a retry doesn't restart work in progress either; it takes effect after a failure.
    EXPECT_EQ(subject->start(true), running);
    server.holdResponses(false);
    EXPECT_EQ(finished(*subject).phase, Phase::ready);
    for (const auto& file : descriptor.files) EXPECT_EQ(requestsFor(file.name), 1u);
}

TEST_F(ModelInstallerTest, AnIncompleteModelFolderIsReplacedAsAWhole) {
    const auto descriptor = publishModel();
    std::filesystem::create_directories(modelFolder());
    // An empty object is not this model's descriptor, so the folder doesn't pass as installed even
    // though a marker exists. The leftover file shows whether the new folder replaces the old one
    // or is merged into it.
    std::ofstream(modelFolder() / "verified.json") << "{}";
    std::ofstream(modelFolder() / "leftover.bin") << "old";
    const auto subject = installer(descriptor);
    subject->start(false);
    ASSERT_EQ(finished(*subject).phase, Phase::ready);
    EXPECT_FALSE(std::filesystem::exists(modelFolder() / "leftover.bin"));
    EXPECT_TRUE(ModelAssets::isInstalled(descriptor, root.path()));
}

TEST_F(ModelInstallerTest, FailuresBeforeAnyTransferLeaveTheModelAlone) {
    struct Case {
        const char* name;
        // Takes the published descriptor and returns the one to install, spoiling either the
        // descriptor itself or, in the last case, the disk.
        std::function<ModelDescriptor(ModelDescriptor)> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a base URL outside the catalogue",
         [](ModelDescriptor d) {
             d.baseURL = *URL::parse("http://127.0.0.1:1/elsewhere/test-model/");
             return d;
         },
         std::string(ModelInstaller::failurePrefix) + "The model download information isn't valid."},
        {"no files",
         [](ModelDescriptor d) {
             d.files.clear();
             return d;
         },
         std::string(ModelInstaller::failurePrefix) + "The model download information isn't valid."},
        {"a file where the staging folder goes",
         [this](ModelDescriptor d) {
             std::ofstream(staging()) << "in the way";
             return d;
         },
         std::string(ModelInstaller::failurePrefix) + "Not a directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected total below comes from the descriptor after the change, so it also fits the
        // case whose file list was emptied.
        const auto descriptor = c.prepare(publishModel());
        const auto subject = installer(descriptor);
        subject->start(false);
        const auto failed = finished(*subject);
        EXPECT_EQ(failed, ModelDownloadStatus(Phase::failed, 0, descriptor.totalBytes(), c.error));
        EXPECT_FALSE(std::filesystem::exists(modelFolder()));
        EXPECT_TRUE(server.requests().empty());
        // Clears the plain file the last case put there as well as a folder; a path that doesn't
        // exist is no error.
        std::filesystem::remove_all(staging());
    }
}

TEST_F(ModelInstallerTest, AStagingFolderThatCannotBeLeftOutOfBackupsFailsBeforeAnyTransfer) {
    const auto descriptor = publishModel();
    // The installer's options keep a pointer to this object, so it is declared before the
    // installer and destroyed after it.
    files::FaultyFileSystem disk;
    disk.failExcludingFromBackup(staging(), EPERM);
    const auto subject = installer(descriptor, disk);
    subject->start(false);
    EXPECT_EQ(finished(*subject),
              ModelDownloadStatus(Phase::failed, 0, descriptor.totalBytes(),
                                  std::string(ModelInstaller::failurePrefix) + "Operation not permitted."));
    EXPECT_FALSE(std::filesystem::exists(modelFolder()));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelInstallerTest, ADiskThatFailsAtTheEndKeepsWhatWasFetchedForTheRetry) {
    struct Case {
        const char* name;
        std::function<void(files::FaultyFileSystem&)> fault;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"the marker cannot be written",
         [this](files::FaultyFileSystem& disk) {
             // The marker is created under this temporary name, so a failure here can't leave a
             // half-written verified.json that looks like a finished one.
             disk.failCreating(staging() / "verified.json.writing", ENOSPC);
         },
         "No space left on device."},
        {"the model cannot be moved into place",
         [this](files::FaultyFileSystem& disk) { disk.failMovingTo(modelFolder(), EIO); },
         "Input/output error."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.path());
        std::filesystem::create_directories(root.path());
        const auto descriptor = publishModel();
        files::FaultyFileSystem disk;
        c.fault(disk);
        const auto subject = installer(descriptor, disk);
        subject->start(false);
        const auto failed = finished(*subject);
        EXPECT_EQ(failed.phase, Phase::failed);
        EXPECT_EQ(failed.error, std::string(ModelInstaller::failurePrefix) + c.error);
        EXPECT_FALSE(std::filesystem::exists(modelFolder()));
        EXPECT_FALSE(std::filesystem::exists(staging() / "verified.json.writing"));
        // Both faults strike after the last transfer, so all three files must already be in
        // staging with the right size and digest.
        for (const auto& file : descriptor.files)
            EXPECT_TRUE(ModelAssets::matches(file, staging() / file.name)) << file.name;

        // Lifts the faults on the same disk object, so the same installer can retry and succeed.
        // Since the files pass their checks where they are, the retry needs no request at all.
        disk.clear();
        const auto before = server.requests().size();
        subject->start(true);
        EXPECT_EQ(finished(*subject).phase, Phase::ready);
        EXPECT_EQ(server.requests().size(), before) << "nothing is fetched again";
        EXPECT_TRUE(ModelAssets::isInstalled(descriptor, root.path()));
    }
}

TEST_F(ModelInstallerTest, ProgressIsCappedAtTheTotalAndIgnoredOnceFinished) {
    const auto descriptor = publishModel();
    const auto subject = installer(descriptor);
    // Twice the total, 6,472,866, is cut down to 3,236,433. The report of 10 that follows lowers
    // the value again: a report sets the progress, it doesn't add to it or keep the highest.
    subject->reportProgress(descriptor.totalBytes() * 2);
    EXPECT_EQ(subject->status().received, descriptor.totalBytes());
    subject->reportProgress(10);
    EXPECT_EQ(subject->status().received, 10);
    // With this answer no file bytes arrive, so the run ends with the reported 10 still in place,
    // and the report of 20 after the failure must not change it.
    server.setBehaviour(LoopbackHttpServer::Behaviour::notFound);
    subject->start(false);
    ASSERT_EQ(finished(*subject).phase, Phase::failed);
    subject->reportProgress(20);
    EXPECT_EQ(subject->status().received, 10);
}

}  // namespace
}  // namespace nimbret
