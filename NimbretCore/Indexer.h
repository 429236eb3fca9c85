#pragma once

// The core's front door for indexing: the indexer of the sources' items, with its state and progress.

#include "NimbretCore/indexing/Indexer.h"
