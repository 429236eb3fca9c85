#pragma once

// The core's front door for embedding: the priority scheduler of the embedder's work, and the embedder that
// runs through it.

#include "NimbretCore/embedding/EmbeddingScheduler.h"
#include "NimbretCore/embedding/ScheduledEmbedder.h"
