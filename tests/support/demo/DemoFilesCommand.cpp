// nimbret-demo-files: writes the generated part of the demonstration's home folder, the files its searches
// are meant to find among the texts taken from the system: PDFs of printed text and pictures of printed
// text, drawn with cairo. Each file's text also goes to a plain text file under the corpus folder, so the
// constructed model knows its words.
//
//   nimbret-demo-files <home folder> <corpus folder>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ImageFiles.h"
#include "support/PdfFiles.h"

namespace {

namespace fs = std::filesystem;
using nimbret::testsupport::PdfPageContent;

// One entry yields two outputs: the document under the home folder and a text file in the corpus.
// The ending of `path` picks the form, ".pdf" for a PDF and anything else for a PNG.
struct GeneratedFile {
    std::string path;                // under the home folder
    // A picture needs at least one text, since main draws `pages.front()`. A second text would
    // reach the corpus file but not the picture.
    std::vector<std::string> pages;  // one text per PDF page; a picture has one
};

// The table is built on the first call and returned by reference, so main's loop and its closing
// count see the same entries.
const std::vector<GeneratedFile>& generatedFiles() {
    static const std::vector<GeneratedFile> files = {
        {"Documents/Finance/tax-return-2024-summary.pdf",
         {"Income tax return 2024 - summary\n\nTaxpayer: Alex Moreau\nFiling status: single\n\n"
          "Wages and salary income: 58,420.00\nInterest income: 312.50\nTotal income: 58,732.50\n\n"
          "Deductions: home office 1,250.00, charitable donations 400.00, pension contributions 3,600.00\n"
          "Taxable income: 53,482.50\nIncome tax withheld by the employer: 11,940.00\n"
          "Tax due for 2024: 10,615.20\n\nRefund: 1,324.80, paid to the bank account ending 4417.\n"
          "The tax office expects the refund to arrive within six weeks of filing.",
          "Notes for next year's tax return\n\nKeep the receipts for donations and for the home office "
          "desk.\n"
          "The pension statement arrives in February; the tax return is due by the end of July."}},
        {"Documents/Travel/lisbon-trip-itinerary.pdf",
         {"Trip itinerary: Lisbon, 14 to 18 March\n\nFlight out: Tuesday 14 March, departs 07:40, "
          "arrives Lisbon airport 10:15, seat 12C, booking reference QX7R2M.\n"
          "Flight back: Saturday 18 March, departs 19:05.\n\n"
          "Hotel: Casa do Largo, Rua das Flores 28, Lisbon. Check-in from 15:00, breakfast included, "
          "hotel booking confirmed for four nights.\n",
          "Plans in Lisbon\n\nWednesday: tram 28 to the castle, lunch in Alfama, fado in the evening.\n"
          "Thursday: day trip to Sintra by train from Rossio station.\n"
          "Friday: the tile museum and dinner by the river with the team."}},
        {"Documents/Home/apartment-lease-renewal.pdf",
         {"Lease renewal for the apartment at Rua do Sol 12, second floor\n\nLandlord: Mr. Rui Costa\n"
          "Tenant: Alex Moreau\n\nThe lease is renewed for twelve months from 1 May. The monthly rent "
          "rises from 950 to 990, due on the first day of each month. The deposit of two months' rent "
          "stays with the landlord. Notice to end the lease must be given in writing sixty days ahead.\n"
          "Repairs of the heating and the windows remain the landlord's duty."}},
        {"Pictures/sprint-planning-whiteboard.png",
         {"SPRINT PLANNING\nGoals: search speed, photo import\nDemo on Friday\nOwner: Priya"}},
        {"Pictures/bakery-receipt.png",
         {"CORNER BAKERY\n2 croissants 4.20\nsourdough loaf 5.80\nTOTAL 10.00"}},
    };
    return files;
}

// Writes the page texts in order, each followed by a blank line, and replaces a file left by an
// earlier run. Throws when the text can't be written.
void writeCorpusText(const fs::path& file, const GeneratedFile& generated) {
    fs::create_directories(file.parent_path());
    // A failed open doesn't throw here. It leaves the stream in a failed state, the writes below
    // do nothing, and the flush check reports it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& page : generated.pages) out << page << "\n\n";
    // Flushing before the check brings out errors in buffered text; the stream's destructor would
    // swallow them.
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

// Exits with 2 on a wrong argument count, 1 when a file can't be made and 0 on success.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: nimbret-demo-files <home folder> <corpus folder>\n");
        return 2;
    }
    const fs::path home = argv[1], corpus = argv[2];
    try {
        for (const auto& generated : generatedFiles()) {
            // The table's paths must stay relative: joined with `/`, an absolute path would
            // replace `home` and the file would land outside it.
            const fs::path file = home / generated.path;
            fs::create_directories(file.parent_path());
            // The comparison is case-sensitive, so an entry ending in ".PDF" would be drawn as a
            // picture.
            if (file.extension() == ".pdf") {
                std::vector<PdfPageContent> pages;
                for (const auto& text : generated.pages) {
                    pages.push_back(
                        nimbret::testsupport::textPage(nimbret::testsupport::wrapped(text, 90), 11));
                }
                nimbret::testsupport::writePdf(file, pages);
            } else {
                const auto lines = nimbret::testsupport::wrapped(generated.pages.front(), 40);
                // The height follows the number of wrapped lines so that longer texts get a taller
                // picture: 4 lines give 4 × 48 + 80 = 272.
                const int height = static_cast<int>(lines.size()) * 48 + 80;
                nimbret::testsupport::writePng(file,
                                               nimbret::testsupport::textPicture(lines, 900, height, 32));
            }
            // The extension is changed on a temporary path, so "Pictures/bakery-receipt.png" gives
            // "Pictures/bakery-receipt.txt" under the corpus folder. Two entries that differ only
            // in extension would overwrite each other's text.
            writeCorpusText(corpus / (fs::path(generated.path).replace_extension(".txt")), generated);
        }
        // Reached only after the whole table was written, because a failure leaves the loop as an
        // exception; hence the table's size is the number of files written.
        std::printf("nimbret-demo-files: wrote %zu files into %s\n", generatedFiles().size(), home.c_str());
        return 0;
    } catch (const std::exception& error) {
        // Files finished before the failure stay on disk.
        std::fprintf(stderr, "nimbret-demo-files: %s\n", error.what());
        return 1;
    }
}
