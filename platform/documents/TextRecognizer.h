#pragma once

// Text recognition in pictures: the lines of printed text that a picture shows, in reading order.
//
//     std::string text = TextRecognizer::system().recognize(*picture, JobContext::current().stopToken);
//
// The system's recognizer reads English with the library's LSTM engine at its accurate setting, its
// dictionary correction on and its automatic page segmentation. An engine serves one call at a time: a call
// takes an idle engine or starts one, so calls on separate threads run at once, and gives it back when it
// ends. The idle engines (each holds the language data, tens of megabytes) are kept for the next calls until
// releaseIdleEngines. A call recognises on the calling thread alone: the library's own parallel regions
// run single-threaded for the call's duration, so recognitions do not compete with each other or with the
// network's compute threads.

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "platform/documents/BitmapImage.h"

namespace nimbret {

// Safe for concurrent use by multiple threads.
class TextRecognizer {
  public:
    // Told, on the recognising thread, each time a call comes to the next line of text of the picture (the
    // library recognises a line at a time), with the number of lines it has come to so far (1 at the
    // first). It must not throw.
    using LineProgress = std::function<void(std::size_t linesReached)>;

    virtual ~TextRecognizer() = default;

    // The lines recognised in `picture`, top line first, each trimmed of white space at both ends, empty
    // lines left out, joined by "\n". The empty text when nothing is recognised, when recognition fails
    // (missing language data included), and when `stop` is requested before or during the call; a request
    // during the call ends it within one line's work (the page layout step before the lines is not
    // interrupted): a request made while `progress` is told of a line ends the call before that line is
    // read. Transparent parts of the picture are read as white.
    virtual std::string recognize(const BitmapImage& picture, std::stop_token stop,
                                  const LineProgress& progress = {}) const = 0;

    // Ends the engines that no call is using; later calls start engines again. A recognizer that keeps
    // nothing between calls has nothing to end.
    virtual void releaseIdleEngines() const {}
    // The engines kept for the next calls.
    virtual std::size_t idleEngines() const { return 0; }

    // The recognizer of this system, on the tesseract library.
    static const TextRecognizer& system();
};

}  // namespace nimbret
