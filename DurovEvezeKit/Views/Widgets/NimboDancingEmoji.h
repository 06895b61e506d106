#pragma once
#include <QPointer>
#include <QString>
#include <QWidget>

class QVariantAnimation;

// The agent emoji between two poses: resting (no lift, tilted left) and dancing
// (lifted, tilted right). Turning dancing on swings it between them for ever.
class NimboDancingEmoji : public QWidget {
    Q_OBJECT
public:
    struct Pose {
        double points = 48; // emoji size
        double lift = 6;    // pixels up when dancing
        double angle = 5;   // degrees each side of upright
        int swingMs = 800;  // one swing between the poses
        int topPadding = 0;
    };
    explicit NimboDancingEmoji(const QString &emoji, const Pose &pose, bool dancing, QWidget *parent = nullptr);

    bool dancing() const { return m_dancing; }
    void setDancing(bool dancing);
    bool isSwinging() const;
    // 0 is the resting pose, 1 the dancing pose.
    double phase() const { return m_phase; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    // Once, the first time the emoji is on screen.
    void firstShown();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QString m_emoji;
    Pose m_pose;
    bool m_dancing = false;
    bool m_shown = false;
    double m_phase = 0;
    QPointer<QVariantAnimation> m_swing;
};
