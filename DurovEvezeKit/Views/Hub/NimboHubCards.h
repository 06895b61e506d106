#pragma once
#include <QColor>
#include <QPointer>
#include <QString>
#include <functional>

class QLabel;
class QWidget;

// What the settings cards share with the hub: its palette, its section heading,
// and the delays of the card actions.
class NimboHubCards {
public:
    static const QColor &card();
    static const QColor &paper();
    static const QColor &muted();
    static const QColor &blue();
    static const QColor &purple();
    static const QColor &orange();
    // The standard green of "ok", "signed in" and "connected".
    static const QColor &green();

    // A section heading of the hub's pages.
    static QLabel *sectionLabel(const QString &text);

    // Delays of the card actions; tests pass short ones.
    struct Timing {
        int repairRestartMs = 2000;      // Node.js and agent command repairs
        int browserRepairMs = 3000;
        int tokenRepairMs = 3000;
        int serverRepairStartMs = 1000;
        int serverRepairEndMs = 3000;
        int reinstallAllEndMs = 3000;
        int telegramTestTimeoutMs = 60000;
    };
    static const Timing &timing();
    static void setTiming(const Timing &timing);

    // Removes a widget from its parent at once and deletes it once control is back in the event loop.
    static void discard(QWidget *widget);
};
