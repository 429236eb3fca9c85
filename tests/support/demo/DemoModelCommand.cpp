// nimbret-demo-model: writes the demonstration's constructed model folder (ConstructedModel.h) from the
// texts of a corpus, and the model descriptor that names its files' sizes and digests.
//
//   nimbret-demo-model --corpus <folder> [--corpus <folder>...] --tokenizer <tokenizer.json | synthetic>
//                      --id <model id> --catalogue <models folder address> --model <output folder>
//                      --descriptor <output file>
//
// The corpus is every file ending in .txt or .md under the folders. With "synthetic" the test support's
// synthetic tokenizer stands in for a real tokenizer description.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretCore/embedding/ModelDescriptor.h"
#include "platform/files/FileSystem.h"
#include "support/TokenizerFixture.h"
#include "support/demo/ConstructedModel.h"

namespace {

namespace fs = std::filesystem;
using nimbret::demo::CorpusDocument;

// The corpus files and the tokenizer description (some 33 MB) are read whole.
std::string readFile(const std::filesystem::path& file) {
    return nimbret::files::system().readFile(file, std::size_t{256} << 20);
}

std::vector<CorpusDocument> readCorpus(const std::vector<fs::path>& folders) {
    std::vector<fs::path> files;
    for (const auto& folder : folders) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const auto extension = entry.path().extension();
            if (entry.is_regular_file() && (extension == ".txt" || extension == ".md"))
                files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());  // the same corpus gives the same model
    std::vector<CorpusDocument> corpus;
    for (const auto& file : files) corpus.push_back({file.stem().string(), readFile(file)});
    return corpus;
}

int usage(const char* problem) {
    std::fprintf(stderr,
                 "nimbret-demo-model: %s\nusage: nimbret-demo-model --corpus <folder>... --tokenizer "
                 "<tokenizer.json|synthetic> --id <model id> --catalogue <address> --model <folder> "
                 "--descriptor <file>\n",
                 problem);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> corpusFolders;
    std::map<std::string, std::string> values;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage(("missing value after " + option).c_str());
        const std::string value = argv[++i];
        if (option == "--corpus") {
            corpusFolders.emplace_back(value);
        } else if (option == "--tokenizer" || option == "--id" || option == "--catalogue" ||
                   option == "--model" || option == "--descriptor") {
            values[option] = value;
        } else {
            return usage(("unknown option " + option).c_str());
        }
    }
    for (const char* required : {"--tokenizer", "--id", "--catalogue", "--model", "--descriptor"}) {
        if (!values.count(required)) return usage((std::string("missing ") + required).c_str());
    }
    if (corpusFolders.empty()) return usage("missing --corpus");

    try {
        const auto corpus = readCorpus(corpusFolders);
        const auto tokenizer = values["--tokenizer"] == "synthetic"
                                   ? nlohmann::json::parse(nimbret::testsupport::syntheticTokenizer().dump())
                                   : nlohmann::json::parse(readFile(values["--tokenizer"]));
        const fs::path folder = values["--model"];
        const auto names = nimbret::demo::writeConstructedModel(folder, tokenizer, corpus);

        const auto baseURL = nimbret::URL::parse(values["--catalogue"] + values["--id"] + "/");
        if (!baseURL)
            throw std::invalid_argument("the catalogue address " + values["--catalogue"] + " is no URL");
        nimbret::ModelDescriptor descriptor{values["--id"], *baseURL, {}};
        for (const auto& name : names) {
            descriptor.files.push_back({name, static_cast<std::int64_t>(fs::file_size(folder / name)),
                                        nimbret::ModelAssets::checksum(folder / name)});
        }
        descriptor.validate(values["--catalogue"]);
        std::ofstream out(values["--descriptor"], std::ios::binary | std::ios::trunc);
        out << nimbret::json::encode(descriptor).dump(2) << "\n";
        if (!out.flush()) throw std::runtime_error("cannot write " + values["--descriptor"]);
        std::printf("nimbret-demo-model: %zu documents, %lld bytes of model files in %s\n", corpus.size(),
                    static_cast<long long>(descriptor.totalBytes()), folder.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nimbret-demo-model: %s\n", error.what());
        return 1;
    }
}
