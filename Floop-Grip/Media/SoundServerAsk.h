#pragma once
#include "SoundServerProbe.h"

// SoundServerProbe::ask's work, through libpulse (which comes with Qt
// Multimedia here).
SoundServerInfo askSoundServer(int timeoutMs);
