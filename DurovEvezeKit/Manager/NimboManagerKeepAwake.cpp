// Keep-awake: while the agent listens for wishes, the computer does not go to
// sleep on its own (a sleep the user asks for still happens).
#include "NimboManager.h"

#include "PowerAssertions.h"

void NimboManager::enableCaffeine()
{
    if (m_caffeineActive)
        return;
    const QString reason = QString::fromUtf8(keepAwakeReason);
    systemAssertionID = PowerAssertions::create(PowerAssertions::Type::preventUserIdleSystemSleep, reason);
    displayAssertionID = PowerAssertions::create(PowerAssertions::Type::preventUserIdleDisplaySleep, reason);
    setCaffeineActive(systemAssertionID != 0 || displayAssertionID != 0);
}

void NimboManager::disableCaffeine()
{
    if (!m_caffeineActive)
        return;
    for (quint32 *id : {&systemAssertionID, &displayAssertionID}) {
        if (*id != 0) {
            PowerAssertions::release(*id);
            *id = 0;
        }
    }
    setCaffeineActive(false);
}

void NimboManager::toggleCaffeine()
{
    if (m_caffeineActive)
        disableCaffeine();
    else
        enableCaffeine();
}
