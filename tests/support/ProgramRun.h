#pragma once

// Runs a program to its end for a test, with its standard input from a text, its standard output and error
// kept, and this process's environment with some variables laid over it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/TemporaryFolder.h"

extern char** environ;

namespace nimbret::testsupport {

// What one run of a program did.
struct ProgramRun {
    int exitStatus = -1;  // -1 when it did not exit normally
    std::string out;      // standard output, and standard error too where the run merges them
    std::string err;      // empty where the run merges them
};

// Runs `program` with `arguments`, `input` on its standard input and this process's environment with
// `environment` laid over it, and waits for its end. `mergeErrors` writes its standard error into `out`.
inline ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const std::string& input = "",
                             const std::map<std::string, std::string>& environment = {},
                             bool mergeErrors = false) {
    TemporaryFolder files;
    const auto in = files.write("in", input);
    const auto out = files / "out";
    const auto err = files / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (mergeErrors) {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        if (!environment.contains(variable.substr(0, variable.find('=')))) variables.push_back(variable);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    ProgramRun run;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    auto read = [](const std::filesystem::path& path) {
        std::ostringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    };
    run.out = read(out);
    if (!mergeErrors) run.err = read(err);
    return run;
}

}  // namespace nimbret::testsupport
