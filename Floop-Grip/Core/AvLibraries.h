#pragma once
#include "LazyLibrary.h"

// FFmpeg's libraries, loaded the first time the program calls FFmpeg rather
// than at start. With the codec libraries they depend on they are over a
// hundred shared objects, which a run that never touches a video would
// otherwise load, relocate and keep in memory. AvLibraries.cpp forwards every
// FFmpeg function the program uses.
LazyLibrary &avLibraries();
