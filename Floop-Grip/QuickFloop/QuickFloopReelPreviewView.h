#pragma once
#include "HudCard.h"

#include <QPointer>
#include <functional>

class QLabel;
class QTimer;
class QuickFloopRecorder;
class ReelCameraPreview;
class ReelRecordButton;

// The reel's preview and recording step: the mirrored live picture (or a
// warming-up note until the camera runs), the recording clock, the record button
// and cancel.
class QuickFloopReelPreviewView : public HudCard {
    Q_OBJECT
public:
    static constexpr int defaultTickMs = 1000;

    QuickFloopReelPreviewView(QuickFloopRecorder *recorder, std::function<void()> onRecordToggle,
                              std::function<void()> onCancel, int tickMs = defaultTickMs, QWidget *parent = nullptr);

    int elapsed() const { return m_elapsed; }
    // "mm:ss" of a number of seconds.
    static QString timeText(int seconds);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void tick();

    QPointer<QuickFloopRecorder> m_recorder;
    std::function<void()> m_onRecordToggle;
    std::function<void()> m_onCancel;
    int m_elapsed = 0;
    QTimer *m_tick = nullptr;
    QLabel *m_dot = nullptr;
    QLabel *m_title = nullptr;
    ReelCameraPreview *m_camera = nullptr;
    QWidget *m_warming = nullptr;
    QLabel *m_timer = nullptr;
    QLabel *m_hint = nullptr;
    ReelRecordButton *m_record = nullptr;
};
