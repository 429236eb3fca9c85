#include "platform/documents/TextRecognizer.h"

#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/log/Log.h"

namespace nimbret {

namespace {

constexpr const char* language = "eng";

// The library spreads some of its work over an OpenMP team. Within one call that team is held to the calling
// thread by a per-thread setting of the OpenMP runtime (the largest number of active parallel levels, 0),
// which leaves every other thread's parallel regions as they were; the setting is put back when the call
// ends, since the same thread may later run the network. The runtime is reached by name at run time: it is
// the one the library was linked with, and a library built without OpenMP has none to hold.
class SerialParallelRegions {
  public:
    SerialParallelRegions() {
        if (!runtime().get || !runtime().set) return;
        previous_ = runtime().get();
        runtime().set(0);
    }
    ~SerialParallelRegions() {
        if (previous_) runtime().set(*previous_);
    }
    SerialParallelRegions(const SerialParallelRegions&) = delete;
    SerialParallelRegions& operator=(const SerialParallelRegions&) = delete;

  private:
    struct Runtime {
        int (*get)() = nullptr;
        void (*set)(int) = nullptr;
    };
    static const Runtime& runtime() {
        static const Runtime found = [] {
            Runtime runtime;
            runtime.get = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "omp_get_max_active_levels"));
            runtime.set = reinterpret_cast<void (*)(int)>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
            return runtime;
        }();
        return found;
    }
    std::optional<int> previous_;
};

// The library writes its diagnostics ("Estimating resolution as ...", "Empty page!!") to standard error
// unless its process-wide debug file is set; that is done once, before the first engine starts.
void silenceLibraryMessages() {
    static std::once_flag once;
    std::call_once(once, [] {
        tesseract::TessBaseAPI settings;
        settings.SetVariable("debug_file", "/dev/null");
    });
}

// An engine serves one call at a time; the recognizer keeps the idle ones for the next calls.
class Engine {
  public:
    Engine() {
        silenceLibraryMessages();
        ready_ = api_.Init(nullptr, language, tesseract::OEM_LSTM_ONLY) == 0;
        if (!ready_) {
            static std::once_flag reported;
            std::call_once(reported, [] {
                log::Logger("documents")
                    .error("Text recognition is unavailable: the {} language data could not be loaded",
                           log::Public(language));
            });
            return;
        }
        api_.SetPageSegMode(tesseract::PSM_AUTO);
    }
    ~Engine() { api_.End(); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::string recognize(const BitmapImage& picture, const std::stop_token& stop,
                          const TextRecognizer::LineProgress& progress) {
        if (!ready_ || stop.stop_requested()) return {};
        if (picture.width() > INT_MAX / 4 || picture.height() > INT_MAX) return {};
        const BitmapImage* pixels = &picture;
        std::optional<BitmapImage> flattened;
        if (picture.alphaMode() != AlphaMode::opaque)
            pixels = &flattened.emplace(drawnOver(picture, 255, 255, 255));

        struct ClearResults {
            tesseract::TessBaseAPI& api;
            ~ClearResults() { api.Clear(); }
        } clear{api_};
        api_.SetImage(pixels->pixels().data(), static_cast<int>(pixels->width()),
                      static_cast<int>(pixels->height()), 4, static_cast<int>(pixels->bytesPerRow()));

        // The library asks before each line whether to stop.
        struct Watch {
            const std::stop_token& stop;
            const TextRecognizer::LineProgress& progress;
            std::size_t lines = 0;
        } watch{stop, progress};
        tesseract::ETEXT_DESC monitor;
        monitor.cancel = [](void* data, int) {
            Watch& watch = *static_cast<Watch*>(data);
            ++watch.lines;
            if (watch.progress) watch.progress(watch.lines);
            return watch.stop.stop_requested();
        };
        monitor.cancel_this = &watch;
        {
            SerialParallelRegions serial;
            if (api_.Recognize(&monitor) != 0 || stop.stop_requested()) return {};
        }

        std::string text;
        std::unique_ptr<tesseract::ResultIterator> lines(api_.GetIterator());
        if (!lines) return {};
        do {
            std::unique_ptr<char[]> line(lines->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!line) continue;
            std::string_view trimmed(line.get());
            const std::size_t first = trimmed.find_first_not_of(" \t\r\n\f\v");
            if (first == std::string_view::npos) continue;
            trimmed = trimmed.substr(first, trimmed.find_last_not_of(" \t\r\n\f\v") - first + 1);
            if (!text.empty()) text += '\n';
            text += trimmed;
        } while (lines->Next(tesseract::RIL_TEXTLINE));
        return text;
    }

  private:
    tesseract::TessBaseAPI api_;
    bool ready_ = false;
};

class TesseractRecognizer : public TextRecognizer {
  public:
    std::string recognize(const BitmapImage& picture, std::stop_token stop,
                          const LineProgress& progress) const override {
        std::unique_ptr<Engine> engine = take();
        std::string text = engine->recognize(picture, stop, progress);
        giveBack(std::move(engine));
        return text;
    }

    void releaseIdleEngines() const override {
        std::vector<std::unique_ptr<Engine>> released;
        {
            std::lock_guard lock(mutex_);
            released.swap(idle_);
        }
        released.clear();
        // The library keeps the dictionaries of ended engines in a cache of its own for the next engine; it
        // drops only those that no engine still uses.
        tesseract::TessBaseAPI::ClearPersistentCache();
    }

    std::size_t idleEngines() const override {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }

  private:
    std::unique_ptr<Engine> take() const {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<Engine> engine = std::move(idle_.back());
                idle_.pop_back();
                return engine;
            }
        }
        // Started outside the lock: it reads the language data, which takes a while.
        return std::make_unique<Engine>();
    }

    void giveBack(std::unique_ptr<Engine> engine) const {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(engine));
    }

    mutable std::mutex mutex_;
    mutable std::vector<std::unique_ptr<Engine>> idle_;  // guarded by mutex_
};

}  // namespace

const TextRecognizer& TextRecognizer::system() {
    // Never destroyed: the library's cache of dictionaries, first made by an engine and so after the
    // recognizer, would end first at exit and find the idle engines still holding its dictionaries.
    static const TesseractRecognizer* recognizer = new TesseractRecognizer();
    return *recognizer;
}

}  // namespace nimbret
