#pragma once

#include "NimbretCore/records/Features.h"

namespace nimbret {

// How sure recall is that a suggestion is what the user wants.
struct Confidence {
    Confidence() = delete;

    // A logistic estimate between 0 and 1 over the features: the standard score (capped at 6) carries most
    // of it; a cosine above 0.62, agreement of the searches, an entity hit and a forgotten item raise it; a
    // novelty penalty lowers it; with recall intent a standard score above 4 adds up to 1 more.
    static double estimate(const Features& features);
};

}  // namespace nimbret
