// Query building for one mail-reading snapshot: a 6,000-character visible text (a mail thread with names,
// organisations, places, two phone numbers, an address, dates, reference codes and e-mail addresses), a
// selection, a reply being typed, a window title and two recipients. "build" is QueryBuilder::build with the
// standard taggers and detector, the document frequencies answered from an in-memory table (the index
// store's lookup is measured with the store); the other runs time the pieces it is made of on the visible
// text. "buildNumberDense" is the same snapshot over a visible text with a phone number in every 150
// characters, the detector's worst case, for context. The word lists are loaded before timing. The summary
// prints milliseconds per query and the ratio to the 5 ms budget.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "NimbretCore/recall/QueryBuilder.h"
#include "platform/text/Characters.h"

namespace {

using nimbret::ContextSnapshot;
using nimbret::IndexStore;
namespace QueryBuilder = nimbret::QueryBuilder;
using nimbret::QueryLanguage;
using Clock = std::chrono::steady_clock;

constexpr double budgetMilliseconds = 5.0;
constexpr std::size_t visibleCharacters = 6000;

const char* const paragraphs[] = {
    "Inbox (214) Flagged Drafts Sent Archive\nPriya Raman <priya.raman@halvorsen-partners.com> Re: Kestrel "
    "rollout schedule and the revised Lindqvist contract\nHi Tom, thanks for the notes from Thursday. I went "
    "through the revised contract with Marta Kowalska from legal and we still have questions about clause "
    "fourteen, the one on data retention. Could you send the signed appendix again? I can't find it in the "
    "shared folder and the copy on the portal is the draft from March.\n",
    "The Copenhagen team wants to move the pilot to the week of 9 June, which works for us as long as the "
    "hardware from Nordvik Systems arrives in time. Their purchase order is PO-20931 and the shipment was "
    "booked under reference SHIP#44817. If anything slips, call Jonas Weber on +49 151 1234 5678; he is "
    "travelling but picks up.\n",
    "For the offsite we booked the upper floor at 221 Baker Street, London, which seats forty. Lunch is "
    "catered by the place downstairs; please tell Sofia Alvarez about allergies by Friday. The agenda is "
    "attached as offsite-agenda-v3.pdf, and the budget sheet is the one Daniel Okafor shared in January.\n",
    "On the support side, ticket INC-7731 is still open: the customer in Rotterdam reports that exports time "
    "out after about ninety seconds when the archive is larger than two gigabytes. Engineering suspects the "
    "streaming writer; Aiko Tanaka has a patch in review and expects to ship it in build 4.12.\n",
    "Accounts asked me to remind everyone that expense reports for the Lisbon trip are due this month. "
    "Receipts go to expenses@halvorsen-partners.com with the cost centre 40517 in the subject line. The "
    "finance desk can also be reached at (415) 555-0132 between nine and five Pacific time.\n",
    "Best regards,\nPriya\n\nPriya Raman | Programme Manager | Halvorsen Partners\nSent from the web "
    "client. This message and any attachments are confidential and intended only for the addressee.\n",
};

const char* const numberDense[] = {
    "Meeting notes from the Halvorsen review: Priya Raman asked about invoice INV-20417 and the Kestrel "
    "rollout. Call +1 415 555 0132 before Friday. ",
};

template <std::size_t count>
ContextSnapshot snapshot(const char* const (&texts)[count]) {
    std::string visible;
    for (std::size_t i = 0; nimbret::characterCount(visible) < visibleCharacters; ++i) {
        visible += texts[i % count];
    }
    visible = std::string(nimbret::characterPrefix(visible, visibleCharacters));
    return ContextSnapshot{
        "Mail",
        "org.example.mail",
        "Re: Kestrel rollout schedule and the revised Lindqvist contract \u2014 Mail",
        std::nullopt,
        std::nullopt,
        "Could you send the signed appendix again?",
        "Hi Priya,\nI'll dig up the signed appendix tonight; where did we put the Nordvik delivery "
        "note?\n\nTom\n"
        "\nOn Thu, 3 Apr 2025 at 09:14, Priya Raman <priya.raman@halvorsen-partners.com> wrote:\n> Hi Tom,",
        visible,
        {"Priya Raman <priya.raman@halvorsen-partners.com>", "Marta Kowalska <marta@halvorsen-partners.com>"},
        ContextSnapshot::Origin::accessibility,
        nimbret::Date(),
    };
}

// Document frequencies of an index of 12,000 units: every word in a few hundred units except a handful of
// rare ones.
IndexStore::DocumentFrequencies frequencies(const std::vector<std::string>& words) {
    IndexStore::DocumentFrequencies found;
    found.total = 12000;
    for (const std::string& word : words) {
        const std::size_t hash = std::hash<std::string>{}(word);
        found.counts[word] = hash % 7 == 0 ? static_cast<std::int64_t>(1 + hash % 90) : 300;
    }
    return found;
}

std::map<std::string, double> measured;  // milliseconds per run

template <class Work>
void timeRuns(benchmark::State& state, const std::string& name, Work&& work) {
    Clock::duration total{};
    std::size_t runs = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        benchmark::DoNotOptimize(work());
        const auto elapsed = Clock::now() - started;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += elapsed;
        ++runs;
    }
    measured[name] = std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(runs);
}

void build(benchmark::State& state) {
    const ContextSnapshot context = snapshot(paragraphs);
    timeRuns(state, "build", [&] { return QueryBuilder::build(context, frequencies); });
}

void buildNumberDense(benchmark::State& state) {
    const ContextSnapshot context = snapshot(numberDense);
    timeRuns(state, "build-number-dense", [&] { return QueryBuilder::build(context, frequencies); });
}

void nameTagging(benchmark::State& state) {
    const ContextSnapshot context = snapshot(paragraphs);
    timeRuns(state, "names", [&] { return QueryLanguage::standard().names->tag(context.visibleText); });
}

void lexicalTagging(benchmark::State& state) {
    const ContextSnapshot context = snapshot(paragraphs);
    timeRuns(state, "lexical",
             [&] { return QueryLanguage::standard().lexicalClasses->tag(context.visibleText); });
}

void identifiers(benchmark::State& state) {
    const ContextSnapshot context = snapshot(paragraphs);
    timeRuns(state, "identifiers", [&] {
        return QueryBuilder::identifiers(context.visibleText, QueryLanguage::standard().dataDetector.get());
    });
}

}  // namespace

BENCHMARK(build)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(buildNumberDense)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(nameTagging)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(lexicalTagging)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(identifiers)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Load the word lists and compile the patterns once, outside the timed runs.
    const ContextSnapshot context = snapshot(paragraphs);
    const nimbret::Query query = QueryBuilder::build(context, frequencies);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf(
        "\nSnapshot: %zu characters of visible text, %zu of selection, %zu of focused text; query of %zu "
        "entities, %zu context entities, %zu identifiers, %zu rare terms\n",
        nimbret::characterCount(context.visibleText), nimbret::characterCount(context.selection),
        nimbret::characterCount(context.focusedText), query.entities.size(), query.contextEntities.size(),
        query.identifiers.size(), query.rareTerms.size());
    if (measured.contains("build")) {
        std::printf("build: %.3f ms per query   budget: %.1f ms   build/budget: %.2f\n", measured["build"],
                    budgetMilliseconds, measured["build"] / budgetMilliseconds);
    }
    if (measured.contains("build-number-dense")) {
        std::printf("build with a phone number every 150 characters (context): %.3f ms   that/budget: %.2f\n",
                    measured["build-number-dense"], measured["build-number-dense"] / budgetMilliseconds);
    }
    for (const char* part : {"names", "lexical", "identifiers"}) {
        if (measured.contains(part)) std::printf("  %s on the visible text: %.3f ms\n", part, measured[part]);
    }
    return 0;
}
