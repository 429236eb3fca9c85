/*
 * Checks the converter command from the outside, by its exit status, its printed text and the
 * folders it leaves behind. The test lists its cases as argument texts, starts them all before it
 * reads any output, and then compares the results case by case. As the commands overlap in time, a
 * case must not depend on what another one writes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <ATen/ATen.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/files/Paths.h"
#include "support/CheckpointFolder.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;

// The result of one command. The status stays -1 if the command could not be started or did not
// end by a normal exit.
struct CommandRun {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs the converter command that the build puts beside this test binary once for each argument text, all at
// once (the command takes a while to start, the conversions none). Arguments are single-quoted; the test's
// own paths hold no quotes.
std::vector<CommandRun> runCommands(const std::vector<std::string>& arguments) {
    const fs::path command = files::executableDirectory() / "nimbret-quantize";
    std::vector<FILE*> pipes;
    // popen returns without waiting, so this loop starts all the commands before the first one is
    // read.
    for (const std::string& argument : arguments) {
        pipes.push_back(::popen(("'" + command.string() + "' " + argument + " 2>&1").c_str(), "r"));
    }
    std::vector<CommandRun> runs(arguments.size());
    // Each result goes to the index of its argument text, so a failed start keeps the defaults in
    // its own entry and does not shift the others.
    for (std::size_t i = 0; i < pipes.size(); ++i) {
        if (pipes[i] == nullptr) continue;
        // The output is read to its end before pclose, as closing the pipe early could stop a
        // command that still has text to print.
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipes[i])) > 0) runs[i].output.append(buffer, got);
        int status = ::pclose(pipes[i]);
        // pclose returns a wait status, not the exit code itself, so an exit with 2 must be
        // unpacked before it can compare equal to 2.
        runs[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return runs;
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

TEST(QuantizeCommand, PrintsALinePerTensorAndExplainsWhatItRefuses) {
    testsupport::TemporaryFolder folder;
    testsupport::CheckpointFolder source(folder / "source");
    source.writeWeights("model.safetensors",
                        {{"layers.0.mlp.weight", at::randn({32, 64})}, {"norm.weight", at::ones({64})}});
    source.writeFile("config.json", "{}");
    testsupport::CheckpointFolder halfSource(folder / "half");
    halfSource.writeWeights("model.safetensors", {{"a.weight", at::ones({32, 64}, at::kHalf)}});
    fs::create_directories(folder / "taken");

    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::string output;
    };
    const std::string usage =
        "usage: nimbret-quantize --bits 4|8 <source model folder> <destination folder>\n";
    // Two cases name this folder at the same time. Both must be refused, which is why it must
    // still be absent at the end.
    const std::string destination = quoted(folder / "out");
    const std::vector<Case> cases = {
        {"conversion", "--bits 8 " + quoted(source.path()) + " " + quoted(folder / "q8"), 0,
         "quantized layers.0.mlp.weight\ncopied    norm.weight\nwrote " + (folder / "q8").string() +
             " (2 tensors, 8-bit)\n"},
        {"6 bits", "--bits=6 " + quoted(source.path()) + " " + destination, 2, usage},
        {"float16 source", "--bits 4 " + quoted(halfSource.path()) + " " + destination, 1,
         "nimbret-quantize: unsupported source " + halfSource.path().string() +
             ": Source must be BF16/FP32\n"},
        {"existing destination", "--bits 4 " + quoted(source.path()) + " " + quoted(folder / "taken"), 1,
         "nimbret-quantize: the destination " + (folder / "taken").string() +
             " already exists (Expected new destination, original source, and 4 or 8 bits)\n"},
    };
    std::vector<std::string> arguments;
    for (const Case& c : cases) arguments.push_back(c.arguments);
    const std::vector<CommandRun> runs = runCommands(arguments);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(runs[i].status, cases[i].status) << cases[i].name;
        EXPECT_EQ(runs[i].output, cases[i].output) << cases[i].name;
    }
    EXPECT_TRUE(fs::exists(folder / "q8" / "manifest.json"));
    EXPECT_FALSE(fs::exists(folder / "out"));
}

}  // namespace
}  // namespace nimbret
