#pragma once

// The core's front door for the engine service: the engine with its state, status and methods.

#include "NimbretCore/engine/Engine.h"
