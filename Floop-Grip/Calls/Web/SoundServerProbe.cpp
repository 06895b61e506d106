#include "SoundServerProbe.h"

#include "MediaModule.h"

// The flag's value only: libpulse itself is asked through the media module.
#include <pulse/def.h>

SoundServerInfo SoundServerProbe::ask(int timeoutMs)
{
    MediaModule *media = MediaModule::get();
    return media ? media->askSoundServer(timeoutMs) : SoundServerInfo{};
}

bool SoundServerProbe::engineCanStarve(const SoundServerInfo &info)
{
    return info.reachable && !info.serverName.contains(QLatin1String("PipeWire"), Qt::CaseInsensitive)
        && info.hasDefaultSource && !(info.sourceFlags & PA_SOURCE_DYNAMIC_LATENCY);
}
