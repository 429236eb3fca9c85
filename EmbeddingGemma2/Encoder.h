#pragma once

// The embedding network's front door: the text encoder with its embedding tasks and media markers.

#include "EmbeddingGemma2/encoder/EmbeddingTask.h"
#include "EmbeddingGemma2/encoder/TextEncoder.h"
#include "EmbeddingGemma2/encoder/TokenBatch.h"
