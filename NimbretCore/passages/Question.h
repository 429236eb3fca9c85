#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "NimbretCore/records/ContextSnapshot.h"
#include "platform/foundation/EnumNames.h"

namespace nimbret {

// What the user is asking in the context they look at: the kinds of answer wanted and the content words.
// Detection is rule-based with English cue words and never fails.
struct Question {
    enum class Kind { date, phone, address, email, money, number };

    std::set<Kind> kinds;
    // Distinct lowercase content words, in order.
    std::vector<std::string> words;

    bool operator==(const Question&) const = default;

    // The question of a snapshot: the questions of the cleaned selection and focused text (no "?" needed),
    // then those of the cleaned window title that contain "?"; only when there are none, the last two
    // questions with "?" of the last 3000 characters of the visible text. Nothing when no sentence reads as a
    // question.
    static std::optional<Question> detect(const ContextSnapshot& snapshot);

    // The questions of `text` in order: its lines cut into sentences, each read by fromSentence, and with
    // `requiringQuestionMark` only the sentences that contain "?".
    static std::vector<Question> sentences(std::string_view text, bool requiringQuestionMark);

    // The question of one sentence, or nothing when it does not read as one.
    static std::optional<Question> fromSentence(std::string_view sentence);

    // The 61 words that never count as content words. Built once; read-only afterwards.
    static const std::unordered_set<std::string_view>& stopWords();
};

inline constexpr EnumNames<Question::Kind, 6> questionKindNames{{
    {Question::Kind::date, "date"},
    {Question::Kind::phone, "phone"},
    {Question::Kind::address, "address"},
    {Question::Kind::email, "email"},
    {Question::Kind::money, "money"},
    {Question::Kind::number, "number"},
}};

inline constexpr std::array<Question::Kind, 6> allQuestionKinds = questionKindNames.values();

std::string_view rawValue(Question::Kind kind);
// The kind of a raw value, or nothing for any other text.
std::optional<Question::Kind> questionKind(std::string_view rawValue);

}  // namespace nimbret
