#pragma once

// Text recognition in pictures: the lines of printed text that a picture shows, in reading order.
//
//     std::string text = TextRecognizer::system().recognize(*picture, JobContext::current().stopToken);
//
// The system's recognizer reads English with the library's LSTM engine at its accurate setting, its
// dictionary correction on and its automatic page segmentation. Each thread gets an engine of its own on
// first use (an engine serves one call at a time) and keeps it until the thread ends, so calls on separate
// threads run at once. A call recognises on the calling thread alone: the library's own parallel regions
// run single-threaded for the call's duration, so recognitions do not compete with each other or with the
// network's compute threads.

#include <stop_token>
#include <string>

#include "platform/documents/BitmapImage.h"

namespace nimbret {

// Safe for concurrent use by multiple threads.
class TextRecognizer {
  public:
    virtual ~TextRecognizer() = default;

    // The lines recognised in `picture`, top line first, each trimmed of white space at both ends, empty
    // lines left out, joined by "\n". The empty text when nothing is recognised, when recognition fails
    // (missing language data included), and when `stop` is requested before or during the call; a request
    // during the call ends it within one word's work (the page layout step before the words is not
    // interrupted). Transparent parts of the picture are read as white.
    virtual std::string recognize(const BitmapImage& picture, std::stop_token stop) const = 0;

    // The recognizer of this system, on the tesseract library.
    static const TextRecognizer& system();
};

}  // namespace nimbret
