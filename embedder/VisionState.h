#pragma once

#include <mutex>

namespace nimbret {

// Whether a Gemma embedder regards its encoder's vision tower as loaded. Private to GemmaEmbedder: each
// embedder has one, and only the embedder's picture and unloading paths use it.
//
// An actor: `mutex_` guards `loaded_` for the one step of each call and is never held while the tower loads
// or runs, so at most one caller sees the flag change from false and starts a load.
class VisionState {
  public:
    // Sets the flag to `loaded` and returns the value it had, in one step.
    bool exchange(bool loaded);

  private:
    std::mutex mutex_;
    bool loaded_ = false;  // guarded by mutex_
};

}  // namespace nimbret
