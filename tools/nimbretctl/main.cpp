// nimbretctl: the command line that drives the engine and the model download service in place of the app.
// One command per run, or a session of commands read from standard input over one connection per service.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/Paths.h"
#include "platform/system/ProgramInformation.h"
#include "tools/nimbretctl/CommandLine.h"
#include "tools/nimbretctl/CommandRunner.h"
#include "tools/nimbretctl/ServiceClients.h"
#include "tools/nimbretctl/SettingsFile.h"

namespace {

nimbret::ctl::Surroundings surroundings() {
    nimbret::ctl::Surroundings out;
    std::error_code error;
    out.workingDirectory = std::filesystem::current_path(error);
    if (error) out.workingDirectory = "/";
    // "~" means what it means to the user's shell: $HOME when it is an absolute path.
    const char* home = std::getenv("HOME");
    out.home = home && home[0] == '/' ? std::filesystem::path(home) : nimbret::files::realHomeDirectory();
    out.now = nimbret::Date::now();
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nimbret::ctl;
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        return *nimbret::answerInformationRequest(argc, argv, "nimbretctl", usage());
    }
    const std::vector<std::string> words(argv + 1, argv + argc);
    const auto where = surroundings();
    Invocation invocation;
    try {
        invocation = parseCommandLine(words, where);
    } catch (const CommandLineError& error) {
        std::cerr << "nimbretctl: " << error.what() << "\n\n" << usage();
        return exitUsage;
    }
    // The services are the executables installed beside this one.
    ServiceClients services(nimbret::files::executableDirectory(), SettingsFile(SettingsFile::defaultPath()));
    CommandRunner runner(services, std::cout, std::cerr, {});
    if (invocation.kind == Invocation::Kind::session)
        return runner.runSession(std::cin, invocation.pretty, where);
    return runner.run(invocation);
}
