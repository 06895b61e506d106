#pragma once
#include "LazyLibrary.h"

// pocketsphinx, loaded the first time the program decodes speech rather than
// at start. With sphinxbase and the numeric libraries they need (BLAS,
// LAPACK, the Fortran and OpenMP run-times) they are half a dozen shared
// objects that a run which never transcribes would otherwise load and
// relocate. PocketsphinxLibrary.cpp forwards every pocketsphinx function the
// program uses.
LazyLibrary &pocketsphinxLibrary();
