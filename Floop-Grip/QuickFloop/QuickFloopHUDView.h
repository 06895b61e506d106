#pragma once
#include "HudCard.h"

#include <QImage>
#include <functional>

class QLabel;
class QPushButton;
class QTimer;
class QVariantAnimation;

// The recording view: a pulsing floopfish, a clock counting from the moment the
// view was built, and the send and cancel buttons when their actions are given.
class QuickFloopHUDView : public HudCard {
    Q_OBJECT
public:
    static constexpr int tickMs = 1000;
    static constexpr int pulseMs = 800;

    QuickFloopHUDView(std::function<void()> onStop, std::function<void()> onCancel, QWidget *parent = nullptr);

    int elapsed() const { return m_elapsed; }
    bool pulse() const { return m_pulse; }
    // "mm:ss" of whole seconds.
    static QString clockText(int seconds);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void tick();

    std::function<void()> m_onStop;
    std::function<void()> m_onCancel;
    bool m_pulse = false;
    int m_elapsed = 0;
    QLabel *m_dot = nullptr;
    QLabel *m_clock = nullptr;
    QWidget *m_icon = nullptr;
    QTimer *m_timer = nullptr;
    QVariantAnimation *m_outer = nullptr;
    QVariantAnimation *m_inner = nullptr;
    QImage m_fish;
};
