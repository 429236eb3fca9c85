// Text extraction of each document format against its peer, on the same generated files.
//
// One document per format: an RTF of 4 MiB (Windows-1252 escapes, Unicode escapes, bold runs, a font and a
// colour table), a DOCX and an ODT whose XML parts hold about 4 MiB of paragraphs (odt2txt's time grows with
// the square of that), a web page of 2 MiB (scripts, a style sheet, comments, tags, entities) and plain text
// of 2 MiB, in UTF-8 and in Latin-1 (read through the encoding detection). "ours" is Extractor::readText on
// the file: reading it, decoding or unpacking it and taking its plain text. The peer is the Debian tool for
// the format, run on the same file with its output read through a pipe: `unrtf --text` for RTF, `docx2txt`
// for DOCX (Debian's odt2txt reads no DOCX), `odt2txt` for ODT (without line wrapping), `html2text` for the
// web page; plain text has no peer. Both run warm. The summary prints MB/s of file bytes for each side and
// ours/peer (above 1: ours is faster).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "NimbretCore/indexing/Extractor.h"
#include "support/CommandOutput.h"
#include "support/TemporaryFolder.h"
#include "support/ZipFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

// Words of the generated prose, some with letters outside ASCII (as UTF-8).
constexpr const char* words[] = {"the",
                                 "quarterly",
                                 "report",
                                 "caf\xC3\xA9",
                                 "meeting",
                                 "na\xC3\xAFve",
                                 "budget",
                                 "Z\xC3\xBCrich",
                                 "draft",
                                 "and",
                                 "notes",
                                 "\xE2\x82\xAC"
                                 "40",
                                 "review",
                                 "se\xC3\xB1or",
                                 "plan",
                                 "with",
                                 "\xC3\xA9t\xC3\xA9",
                                 "of"};

// Paragraphs of prose, each a sentence of 40 to 99 pseudo-random words, the same in every run.
class Prose {
  public:
    // `count` more paragraphs; `paragraph(words)` writes one.
    template <class Paragraph>
    void write(std::size_t count, Paragraph paragraph) {
        for (std::size_t p = 0; p < count; ++p) {
            std::vector<std::string> sentence;
            const std::size_t length = 40 + next() % 60;
            for (std::size_t w = 0; w < length; ++w) sentence.emplace_back(words[next() % std::size(words)]);
            paragraph(sentence);
        }
    }

  private:
    std::uint32_t next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_ >> 8;
    }
    std::uint32_t state_ = 12345;
};

// Appends `word` to an RTF body: the Windows-1252 letters as "\'hh", the euro sign as "\u8364?".
void appendRichTextWord(std::string& rtf, const std::string& word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
        const auto c = static_cast<unsigned char>(word[i]);
        if (c < 0x80) {
            rtf += static_cast<char>(c);
        } else if (c == 0xE2) {  // the euro sign
            rtf += "\\u8364?";
            i += 2;
        } else {  // a two-byte letter of Latin-1
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\'%02x", ((c & 0x1F) << 6) | (word[i + 1] & 0x3F));
            rtf += hex;
            ++i;
        }
    }
}

std::string richText(std::size_t targetSize) {
    Prose prose;
    std::string rtf =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\froman Times New Roman;}{\\f1\\fswiss "
        "Arial;}}{\\colortbl;\\red0\\green0\\blue0;\\red200\\green0\\blue0;}{\\info{\\title "
        "Generated}}\\f0\\fs24\n";
    while (rtf.size() < targetSize) {
        prose.write(50, [&](const std::vector<std::string>& sentence) {
            for (std::size_t w = 0; w < sentence.size(); ++w) {
                if (w > 0) rtf += ' ';
                if (w % 9 == 4) rtf += "{\\b ";
                appendRichTextWord(rtf, sentence[w]);
                if (w % 9 == 4) rtf += '}';
            }
            rtf += ".\\par\n";
        });
    }
    return rtf + "}";
}

std::string wordDocumentXml(std::size_t targetSize) {
    Prose prose;
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
    while (xml.size() < targetSize) {
        prose.write(50, [&](const std::vector<std::string>& sentence) {
            xml += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:t xml:space=\"preserve\">";
            for (std::size_t w = 0; w < sentence.size(); ++w) {
                if (w % 9 == 4) xml += "</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">";
                xml += sentence[w];
                if (w % 9 == 4) xml += "</w:t></w:r><w:r><w:t xml:space=\"preserve\">";
                xml += ' ';
            }
            xml += "&amp; more.</w:t></w:r></w:p>";
        });
    }
    return xml + "</w:body></w:document>";
}

std::string wordDocument(std::size_t targetSize) {
    return nimbret::testsupport::zipOf(
        {{"[Content_Types].xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
          "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
          "Extension=\"rels\" "
          "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
          "Extension=\"xml\" "
          "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
          "ContentType=\"application/"
          "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
         {"_rels/.rels",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
          "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
          "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
          "Target=\"word/document.xml\"/></Relationships>"},
         {"word/document.xml", wordDocumentXml(targetSize)}});
}

std::string openDocumentText(std::size_t targetSize) {
    Prose prose;
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
        "<office:body><office:text>";
    while (xml.size() < targetSize) {
        prose.write(50, [&](const std::vector<std::string>& sentence) {
            xml += "<text:p text:style-name=\"Standard\">";
            for (std::size_t w = 0; w < sentence.size(); ++w) {
                if (w % 9 == 4) xml += "<text:span text:style-name=\"Bold\">";
                xml += sentence[w];
                if (w % 9 == 4) xml += "</text:span>";
                xml += w % 17 == 16 ? "<text:tab/>" : " ";
            }
            xml += "&amp; more.</text:p>";
        });
    }
    xml += "</office:text></office:body></office:document-content>";
    return nimbret::testsupport::zipOf(
        {{"mimetype", "application/vnd.oasis.opendocument.text"},
         {"META-INF/manifest.xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest "
          "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\"><manifest:file-entry "
          "manifest:full-path=\"/\" manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
          "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
          "</manifest:manifest>"},
         {"content.xml", xml}});
}

std::string webPage(std::size_t targetSize) {
    Prose prose;
    std::string html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Generated</title>\n"
        "<style>body { font: 12pt serif } p.note { color: #333 }</style>\n"
        "<script>window.analytics = { id: 'x', when: Date.now() < 0 ? 1 : 2 };</script>\n"
        "</head><body>\n";
    std::size_t paragraph = 0;
    while (html.size() < targetSize) {
        prose.write(20, [&](const std::vector<std::string>& sentence) {
            if (++paragraph % 10 == 0)
                html +=
                    "<!-- section break -->\n<script>track(" + std::to_string(paragraph) + ");</script>\n";
            html += "<p class=\"note\">";
            for (std::size_t w = 0; w < sentence.size(); ++w) {
                if (w % 9 == 4) html += "<a href=\"/wiki/" + sentence[w] + "\">";
                html += sentence[w];
                if (w % 9 == 4) html += "</a>";
                html += w % 13 == 12 ? " &amp; " : " ";
            }
            html += "&lt;end&gt;.</p>\n";
        });
    }
    html.resize(html.rfind('\n', targetSize - 20) + 1);  // whole lines, within the size
    return html + "</body></html>\n";
}

std::string plainText(std::size_t targetSize) {
    Prose prose;
    std::string text;
    while (text.size() < targetSize) {
        prose.write(1, [&](const std::vector<std::string>& sentence) {
            for (const std::string& word : sentence) text += word + ' ';
            text += ".\n\n";
        });
    }
    text.resize(text.rfind("\n\n", targetSize - 2) + 2);  // whole paragraphs, within the size
    return text;
}

// `utf8` with every character of Latin-1 as its one byte, and what is not (the euro sign) as "EUR".
std::string latin1(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c == 0xE2) {
            out += "EUR";
            i += 2;
        } else {
            out += static_cast<char>(((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F));
            ++i;
        }
    }
    return out;
}

struct Document {
    std::string format;  // what the summary calls it
    std::string path;
    std::size_t bytes = 0;
    std::vector<std::string> peer;  // the peer's command line, "%f" standing for the file; empty: no peer
};

struct Documents {
    nimbret::testsupport::TemporaryFolder folder;
    std::vector<Document> all;

    void add(const std::string& format, const std::string& name, const std::string& bytes,
             std::vector<std::string> peer) {
        const std::string path = (folder / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        for (std::string& argument : peer)
            if (argument == "%f") argument = path;
        all.push_back({format, path, bytes.size(), std::move(peer)});
    }

    Documents() {
        constexpr std::size_t mebibyte = 1 << 20;
        add("RTF", "report.rtf", richText(4 * mebibyte), {"unrtf", "--text", "%f"});
        add("DOCX", "report.docx", wordDocument(4 * mebibyte), {"docx2txt", "%f", "-"});
        add("ODT", "report.odt", openDocumentText(4 * mebibyte),
            {"odt2txt", "--width=-1", "--encoding=UTF-8", "%f"});
        add("HTML", "page.html", webPage(2 * mebibyte), {"html2text", "-utf8", "%f"});
        const std::string text = plainText(2 * mebibyte);
        add("text UTF-8", "notes.txt", text, {});
        add("text Latin-1", "latin1.txt", latin1(text), {});
    }
};

const Documents& documents() {
    static const Documents instance;
    return instance;
}

// Runs `arguments` and answers the number of bytes it writes to its standard output (0 when it fails).
std::size_t runPeer(const std::vector<std::string>& arguments) {
    std::size_t total = 0;
    const bool ran = nimbret::testsupport::runCommand(
        arguments, [&total](std::string_view output) { total += output.size(); });
    return ran ? total : 0;
}

struct Measure {
    double seconds = 0;      // per run
    std::size_t output = 0;  // bytes of text
};
std::map<std::string, Measure> measured;  // by "<format> ours" and "<format> peer"

template <class Run>
void timeRuns(benchmark::State& state, const std::string& name, const Document& document, Run run) {
    Clock::duration total{};
    std::size_t runs = 0, output = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        output = run();
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += elapsed;
        ++runs;
    }
    measured[name] = {std::chrono::duration<double>(total).count() / static_cast<double>(runs), output};
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(document.bytes) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
    state.counters["text"] = static_cast<double>(output);
    if (output == 0) state.SkipWithError("no text");
}

void registerAll() {
    for (const Document& document : documents().all) {
        benchmark::RegisterBenchmark((document.format + " ours").c_str(),
                                     [&document](benchmark::State& state) {
                                         const nimbret::URL url = nimbret::URL::fileURL(document.path);
                                         timeRuns(state, document.format + " ours", document, [&] {
                                             const auto text = nimbret::Extractor::readText(url);
                                             return text ? text->size() : 0;
                                         });
                                     })
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
        if (document.peer.empty()) continue;
        benchmark::RegisterBenchmark((document.format + " peer").c_str(),
                                     [&document](benchmark::State& state) {
                                         timeRuns(state, document.format + " peer", document,
                                                  [&] { return runPeer(document.peer); });
                                     })
            ->UseManualTime()
            ->Iterations(5)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-13s %10s %12s %12s  %-36s %10s\n", "format", "file MB", "ours MB/s", "peer MB/s", "peer",
                "ours/peer");
    for (const Document& document : documents().all) {
        const double megabytes = static_cast<double>(document.bytes) / 1e6;
        const auto ours = measured.find(document.format + " ours");
        if (ours == measured.end() || ours->second.output == 0) continue;
        const double ourRate = megabytes / ours->second.seconds;
        const auto peer = measured.find(document.format + " peer");
        if (peer == measured.end() || peer->second.output == 0) {
            std::printf("%-13s %10.2f %12.2f %12s  %-36s %10s\n", document.format.c_str(), megabytes, ourRate,
                        "-", document.peer.empty() ? "(none)" : "(failed)", "-");
            continue;
        }
        const double peerRate = megabytes / peer->second.seconds;
        std::string command = document.peer[0];
        for (std::size_t i = 1; i < document.peer.size(); ++i)
            if (document.peer[i] != document.path) command += " " + document.peer[i];
        std::printf("%-13s %10.2f %12.2f %12.2f  %-36s %10.2f\n", document.format.c_str(), megabytes, ourRate,
                    peerRate, command.c_str(), ourRate / peerRate);
    }
    return 0;
}
