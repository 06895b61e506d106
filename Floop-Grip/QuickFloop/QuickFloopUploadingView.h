#pragma once
#include "HudCard.h"

#include <QPointer>

class FloopUploader;
class QLabel;
class QProgressBar;

// The posting view: the shared uploader's progress as a percentage and a bar,
// and its status line when there is one.
class QuickFloopUploadingView : public HudCard {
    Q_OBJECT
public:
    static constexpr int statusLines = 2;

    explicit QuickFloopUploadingView(FloopUploader *uploader, QWidget *parent = nullptr);

    // Shown instead of the uploader's state while this view's post waits for
    // another post to end (the uploader then shows that other post); empty: the
    // uploader's state again.
    void setWaitingNote(const QString &note);

    // "46%" for 0.456.
    static QString percentText(double progress);
    // The text cut to at most `lines` lines of `width` pixels, the last one elided.
    static QString fitToLines(const QString &text, const QFont &font, int width, int lines);

private:
    void refresh();

    QPointer<FloopUploader> m_uploader;
    QLabel *m_percent = nullptr;
    QProgressBar *m_bar = nullptr;
    QLabel *m_status = nullptr;
    QString m_waitingNote;
};
