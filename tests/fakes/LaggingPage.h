#pragma once
#include <QDateTime>
#include <QTest>
#include <functional>

// A page that holds its sound back, as a recording page does: it hands its
// microphone over in quarter-second pieces, each 2 s after it was heard.
class LaggingPage {
public:
    static constexpr int rate = 48000;
    static constexpr qint64 behindMs = 2000;

    // Pieces of a recording that started at `startedAtMs` (wall clock) go to
    // `piece` as their time comes, for `rounds` tenths of a second or until
    // `stopped` (the page was told to stop): the frames handed over.
    static qint64 handUntilStopped(qint64 startedAtMs, int rounds, const std::function<bool()> &stopped,
                                   const std::function<void(qint64 at, qint64 frames)> &piece)
    {
        qint64 at = 0;
        for (int i = 0; i < rounds && !stopped(); ++i) {
            const qint64 behind = (QDateTime::currentMSecsSinceEpoch() - startedAtMs - behindMs) * rate / 1000;
            for (; at + rate / 4 <= behind && !stopped(); at += rate / 4)
                piece(at, rate / 4);
            QTest::qWait(100);
        }
        return at;
    }
};
