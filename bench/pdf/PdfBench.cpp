// PDF page text and text recognition against their command-line peers, on the same files in the same run.
//
// Page text: 10 generated PDFs of 24 pages of prose each (240 pages, about 45 lines of 80 characters a
// page, DejaVu Sans). "ours" opens each file with PdfDocument and takes every page's text; "pdftotext" is
// `pdftotext <file> -` per file, its output read through a pipe. Both run warm and take turns file by file
// over 7 passes, each file's best pass counting (the start of the command included); the summary
// prints pages per second, the ratio, and the word overlap of the two texts of every file (the share of words
// that both give, as multisets, of the larger count).
//
// Recognition: one picture of a printed page, 791 × 1024 pixels (a rendered Letter page), 40 lines of prose
// at 16 pixels. "ours" is TextRecognizer::system() on the decoded picture, on one thread, its engine warm;
// "tesseract" is the command (`--oem 1 --psm 3`, the same engine and page segmentation) over a list file
// naming the PNG 3 times, so that its start and model load are spread over the pages, with
// OMP_THREAD_LIMIT=1 so that it too recognises on one thread. The two take turns for 3 rounds and the best
// round of each counts. The summary prints milliseconds per page, the ratio, the command's time for the
// picture alone (start included), and the word overlap of the texts.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/documents/PdfDocument.h"
#include "platform/documents/TextRecognizer.h"
#include "platform/files/FileSystem.h"
#include "support/PdfFiles.h"
#include "support/TemporaryFolder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int fileCount = 10;
constexpr int pagesPerFile = 24;
constexpr int passes = 7;
constexpr int recognitions = 3;
constexpr int rounds = 3;

const char* const vocabulary[] = {
    "account", "after",    "again",   "answer",  "autumn",  "bakery",   "before",  "bridge", "budget",
    "called",  "careful",  "change",  "city",    "clear",   "coffee",   "common",  "county", "daily",
    "dinner",  "during",   "early",   "engine",  "evening", "family",   "field",   "final",  "follow",
    "forest",  "friday",   "garden",  "general", "harbour", "heavy",    "history", "house",  "island",
    "journey", "kitchen",  "later",   "letter",  "little",  "market",   "meeting", "method", "minute",
    "morning", "mountain", "notice",  "number",  "office",  "order",    "paper",   "people", "picture",
    "plain",   "public",   "quiet",   "rather",  "record",  "report",   "river",   "school", "second",
    "simple",  "station",  "street",  "summer",  "table",   "thursday", "ticket",  "train",  "travel",
    "under",   "valley",   "village", "water",   "weather", "window",   "winter",  "yellow",
};

// Deterministic prose of `words` words, sentences of 6 to 14 words.
std::string prose(std::size_t words, std::uint32_t seed) {
    std::string text;
    std::uint32_t state = seed;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    std::size_t sentence = 0, length = 6 + next() % 9;
    for (std::size_t i = 0; i < words; ++i) {
        std::string word = vocabulary[(next() >> 8) % std::size(vocabulary)];
        if (sentence == 0) word[0] = char(word[0] - 'a' + 'A');
        text += word;
        if (++sentence == length) {
            text += ". ";
            sentence = 0;
            length = 6 + next() % 9;
        } else {
            text += ' ';
        }
    }
    return text;
}

struct Command {
    std::string output;
    double seconds = 0;
    bool succeeded = false;
};

// Runs `arguments` (the first names the program, looked up on PATH) with `extraEnvironment` added, and
// collects its standard output.
Command run(const std::vector<std::string>& arguments,
            const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
    for (const std::string& entry : extraEnvironment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    Command command;
    int ends[2];
    if (::pipe(ends) != 0) return command;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    char buffer[1 << 16];
    ssize_t count;
    while ((count = ::read(ends[0], buffer, sizeof buffer)) > 0)
        command.output.append(buffer, std::size_t(count));
    ::close(ends[0]);
    int status = 0;
    if (spawned == 0) ::waitpid(child, &status, 0);
    command.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    command.succeeded = spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return command;
}

// The share of words the two texts have in common, as multisets, of the larger word count.
double wordOverlap(const std::string& first, const std::string& second) {
    auto count = [](const std::string& text) {
        std::map<std::string, long> words;
        std::istringstream in(text);
        for (std::string word; in >> word;) ++words[word];
        return words;
    };
    const auto a = count(first), b = count(second);
    long common = 0, totalA = 0, totalB = 0;
    for (const auto& [word, n] : a) {
        totalA += n;
        if (auto found = b.find(word); found != b.end()) common += std::min(n, found->second);
    }
    for (const auto& [word, n] : b) totalB += n;
    const long larger = std::max(totalA, totalB);
    return larger == 0 ? 1.0 : double(common) / double(larger);
}

std::string ourText(const fs::path& file) {
    std::string text;
    const std::optional<nimbret::PdfDocument> document =
        nimbret::PdfDocument::fromBytes(nimbret::files::system().readFile(file, SIZE_MAX));
    if (!document) return text;
    for (int index = 0; index < document->pageCount(); ++index)
        if (const std::optional<nimbret::PdfPage> page = document->page(index)) text += page->text() + "\n";
    return text;
}

int pageText(const nimbret::testsupport::TemporaryFolder& folder) {
    std::vector<fs::path> files;
    for (int f = 0; f < fileCount; ++f) {
        std::vector<nimbret::testsupport::PdfPageContent> pages;
        for (int p = 0; p < pagesPerFile; ++p) {
            std::vector<std::string> lines = nimbret::testsupport::wrapped(prose(520, f * 1000 + p), 80);
            lines.resize(std::min<std::size_t>(lines.size(), 45));
            pages.push_back(nimbret::testsupport::textPage(std::move(lines), 10));
        }
        files.push_back(folder / ("document" + std::to_string(f) + ".pdf"));
        nimbret::testsupport::writePdf(files.back(), pages);
    }
    const double pageCount = fileCount * pagesPerFile;

    // File by file the two sides take turns, so that both meet the same load; each file's best pass counts.
    std::vector<double> ourBest(files.size(), 1e9), peerBest(files.size(), 1e9);
    std::vector<std::string> ourTexts(files.size()), peerTexts(files.size());
    for (int pass = 0; pass < passes; ++pass) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto start = Clock::now();
            ourTexts[i] = ourText(files[i]);
            ourBest[i] = std::min(ourBest[i], std::chrono::duration<double>(Clock::now() - start).count());
            const Command command = run({"pdftotext", files[i].string(), "-"});
            if (!command.succeeded) {
                std::fprintf(stderr, "pdftotext failed (is poppler-utils installed?)\n");
                return 1;
            }
            peerBest[i] = std::min(peerBest[i], command.seconds);
            peerTexts[i] = command.output;
        }
    }
    double ours = 0, peer = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        ours += ourBest[i];
        peer += peerBest[i];
    }
    double lowest = 1;
    for (std::size_t i = 0; i < files.size(); ++i)
        lowest = std::min(lowest, wordOverlap(ourTexts[i], peerTexts[i]));

    std::printf("PDF page text, %d files of %d pages (%.0f pages), each file's best of %d passes\n",
                fileCount, pagesPerFile, pageCount, passes);
    std::printf("  ours       %8.0f pages/s\n", pageCount / ours);
    std::printf("  pdftotext  %8.0f pages/s\n", pageCount / peer);
    std::printf("  ratio (ours / pdftotext) %.2f   (target: at least 1)\n", peer / ours);
    std::printf("  word overlap, lowest of the files: %.2f %%   (target: at least 99 %%)\n", lowest * 100);
    return 0;
}

int recognition(const nimbret::testsupport::TemporaryFolder& folder) {
    std::vector<std::string> lines = nimbret::testsupport::wrapped(prose(600, 7), 80);
    lines.resize(40);
    const nimbret::testsupport::Raster raster = nimbret::testsupport::textPicture(lines, 791, 1024, 16);
    const fs::path picture = folder / "page.png";
    nimbret::testsupport::writePng(picture, raster);
    const nimbret::BitmapImage bitmap = nimbret::testsupport::bitmapOf(raster);
    const fs::path list = folder / "pages.txt";
    {
        std::ofstream out(list);
        for (int i = 0; i < recognitions; ++i) out << picture.string() << "\n";
    }

    const nimbret::TextRecognizer& recognizer = nimbret::TextRecognizer::system();
    std::string ourWords = recognizer.recognize(bitmap, {});  // starts this thread's engine

    const std::vector<std::string> oneThread{"OMP_THREAD_LIMIT=1"};
    const std::vector<std::string> options{"--oem", "1", "--psm", "3"};
    std::vector<std::string> many{"tesseract", list.string(), "stdout"};
    many.insert(many.end(), options.begin(), options.end());
    std::vector<std::string> single{"tesseract", picture.string(), "stdout"};
    single.insert(single.end(), options.begin(), options.end());
    // The two sides take turns, so that both meet the same load; the best round of each counts.
    double ours = 1e9, peer = 1e9;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < recognitions; ++i) ourWords = recognizer.recognize(bitmap, {});
        ours = std::min(ours, std::chrono::duration<double>(Clock::now() - start).count() / recognitions);
        const Command listed = run(many, oneThread);
        if (!listed.succeeded) {
            std::fprintf(stderr, "tesseract failed (is tesseract-ocr installed?)\n");
            return 1;
        }
        peer = std::min(peer, listed.seconds / recognitions);
    }
    const Command alone = run(single, oneThread);
    if (!alone.succeeded) return 1;

    std::printf(
        "Text recognition, one %zu x %zu page picture of %zu lines, best of %d rounds of %d "
        "recognitions, one thread each\n",
        bitmap.width(), bitmap.height(), lines.size(), rounds, recognitions);
    std::printf("  ours       %8.1f ms/page\n", ours * 1000);
    std::printf("  tesseract  %8.1f ms/page   (%.1f ms for the picture alone, start included)\n", peer * 1000,
                alone.seconds * 1000);
    std::printf("  ratio (ours / tesseract time) %.2f   (target: at most 1.10)\n", ours / peer);
    std::string printed;
    for (const std::string& line : lines) printed += line + "\n";
    std::printf("  word overlap with the command's text: %.2f %%, with the printed text: %.2f %%\n",
                wordOverlap(ourWords, alone.output) * 100, wordOverlap(ourWords, printed) * 100);
    return 0;
}

}  // namespace

int main() {
    const nimbret::testsupport::TemporaryFolder folder;
    if (const int failed = pageText(folder)) return failed;
    return recognition(folder);
}
