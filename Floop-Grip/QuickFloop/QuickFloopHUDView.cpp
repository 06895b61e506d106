/*
 * Builds the recording card: a pulsing icon, a clock and up to two buttons in one vertical layout.
 * The constructor makes all the parts and starts the clock's timer, but the two pulse animations
 * stand still until the first showEvent(). Each animation runs a value between 0 and 1 and asks
 * the icon to repaint, and paintEvent() turns both values into sizes. The buttons only pass their
 * clicks to the callbacks given at construction.
 */
#include "QuickFloopHUDView.h"

#include "FloopfishImage.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {
constexpr int kIconBox = 104;

// Runs from 0 up to 1 and back to 0 without end. With pulseMs at 800 a full cycle takes 1600 ms
// and peaks at 800 ms; ending on the start value keeps the loop free of a jump.
QVariantAnimation *pulseAnimation(QObject *parent, QWidget *repaint)
{
    auto *a = new QVariantAnimation(parent);
    a->setStartValue(0.0);
    a->setKeyValueAt(0.5, 1.0);
    a->setEndValue(0.0);
    a->setDuration(2 * QuickFloopHUDView::pulseMs);
    a->setEasingCurve(QEasingCurve::InOutSine);
    a->setLoopCount(-1);
    QObject::connect(a, &QVariantAnimation::valueChanged, repaint, [repaint] { repaint->update(); });
    return a;
}

// The pulsing icon: two red halos and the floopfish growing and shrinking.
class PulseIcon : public QWidget {
public:
    PulseIcon(const QImage &fish, QWidget *parent) : QWidget(parent), m_fish(fish)
    {
        setFixedSize(kIconBox, kIconBox);
        setAttribute(Qt::WA_TranslucentBackground);
    }
    // Set after construction, since each animation needs the finished icon as its repaint target.
    // Both belong to the view, and paintEvent() takes a null one as 0.
    QVariantAnimation *outer = nullptr;
    QVariantAnimation *inner = nullptr;

protected:
    void paintEvent(QPaintEvent *) override
    {
        const qreal o = outer ? outer->currentValue().toReal() : 0;
        const qreal i = inner ? inner->currentValue().toReal() : 0;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QPointF c = QRectF(rect()).center();
        p.setPen(Qt::NoPen);
        // The outer halo grows from 84 to 104, which is exactly kIconBox, so a larger swing would
        // be cut off at the widget's edge. The inner one goes from 60 to 72.
        const qreal d1 = 84 + 20 * o;
        p.setBrush(QColor(255, 59, 48, 31));
        p.drawEllipse(c, d1 / 2, d1 / 2);
        const qreal d2 = 60 + 12 * i;
        p.setBrush(QColor(255, 59, 48, 56));
        p.drawEllipse(c, d2 / 2, d2 / 2);
        // The fish follows the outer value: 42 * 0.95 = 39.9 at rest and 42 * 1.10 = 46.2 at the
        // peak.
        const qreal side = 42 * (0.95 + 0.15 * o);
        const QRectF box(c.x() - side / 2, c.y() - side / 2, side, side);
        if (!m_fish.isNull()) {
            p.drawImage(box, m_fish);
        } else {
            QFont f;
            // Without an image a glyph pulses instead. Pixel sizes are whole numbers, so it steps
            // between 30 (30.4 rounded) and 35 (35.2 rounded).
            f.setPixelSize(int(std::lround(32 * (0.95 + 0.15 * o))));
            p.setFont(f);
            p.setPen(Qt::white);
            p.drawText(box.adjusted(-10, -10, 10, 10), Qt::AlignCenter, FloopfishImage::fallbackGlyph());
        }
    }

private:
    QImage m_fish;
};
} // namespace

QuickFloopHUDView::QuickFloopHUDView(std::function<void()> onStop, std::function<void()> onCancel, QWidget *parent)
    : HudCard(parent, 28), m_onStop(std::move(onStop)), m_onCancel(std::move(onCancel)), m_fish(FloopfishImage::load())
{
    setFixedSize(240, 340);
    auto *layout = new QVBoxLayout(this);
    // Side margins of 26 leave 240 - 52 = 188 across, enough for the 180 wide send button.
    layout->setContentsMargins(26, 24, 26, 24);
    layout->setSpacing(18);
    layout->setAlignment(Qt::AlignCenter);

    auto *header = new QHBoxLayout;
    header->setSpacing(6);
    header->setAlignment(Qt::AlignCenter);
    m_dot = new QLabel(this);
    m_dot->setObjectName(QStringLiteral("recordDot"));
    m_dot->setFixedSize(5, 5);
    m_dot->setStyleSheet(QStringLiteral("background: rgba(255,59,48,77); border-radius: 2px;"));
    header->addWidget(m_dot);
    header->addWidget(label(QStringLiteral("QUICK FLOOP · REC"), hudFont(8, QFont::DemiBold, 2.6), 0.65, this));
    layout->addLayout(header);

    auto *icon = new PulseIcon(m_fish, this);
    m_icon = icon;
    layout->addWidget(icon, 0, Qt::AlignCenter);
    m_outer = pulseAnimation(this, icon);
    m_inner = pulseAnimation(this, icon);
    icon->outer = m_outer;
    icon->inner = m_inner;

    m_clock = label(clockText(0), hudFont(20, QFont::Light, 1.2, true), 1.0, this);
    m_clock->setObjectName(QStringLiteral("clock"));
    layout->addWidget(m_clock);

    if (m_onStop) {
        auto *send = textButton(QStringLiteral("SEND FLOOP"), hudFont(10, QFont::Bold, 2.0),
                                QStringLiteral("QPushButton { color: black; background: white; border: none;"
                                               " border-radius: 19px; }"),
                                this);
        send->setObjectName(QStringLiteral("sendButton"));
        send->setFixedSize(180, 38);
        connect(send, &QPushButton::clicked, this, [this] {
            if (m_onStop)
                m_onStop();
        });
        layout->addWidget(send, 0, Qt::AlignCenter);
    }

    auto *hints = new QVBoxLayout;
    hints->setSpacing(4);
    hints->setContentsMargins(0, 4, 0, 0);
    const QFont hintFont = hudFont(8, QFont::Normal);
    hints->addWidget(label(QStringLiteral("This floop is unlisted — only you can see it"), hintFont, 0.35, this));
    hints->addWidget(label(QStringLiteral("Say \"hey, nimbo\" and tell it what you want"), hintFont, 0.35, this));
    layout->addLayout(hints);

    if (m_onCancel) {
        auto *cancel = textButton(QStringLiteral("CANCEL"), hudFont(8, QFont::DemiBold, 2.0),
                                  QStringLiteral("QPushButton { color: rgba(255,255,255,115); background: transparent;"
                                                 " border: none; }"),
                                  this);
        cancel->setObjectName(QStringLiteral("cancelButton"));
        connect(cancel, &QPushButton::clicked, this, [this] {
            if (m_onCancel)
                m_onCancel();
        });
        layout->addWidget(cancel, 0, Qt::AlignCenter);
    }

    m_timer = new QTimer(this);
    m_timer->setInterval(tickMs);
    connect(m_timer, &QTimer::timeout, this, &QuickFloopHUDView::tick);
    m_timer->start();
}

QString QuickFloopHUDView::clockText(int seconds)
{
    // Minutes are not folded into hours: 75 gives "01:15" and 3725 gives "62:05".
    return QString::asprintf("%02d:%02d", seconds / 60, seconds % 60);
}

void QuickFloopHUDView::tick()
{
    // Counts timeouts of m_timer, one per tickMs, so changing tickMs alone would make this
    // something other than seconds.
    ++m_elapsed;
    m_clock->setText(clockText(m_elapsed));
}

void QuickFloopHUDView::showEvent(QShowEvent *event)
{
    HudCard::showEvent(event);
    // A widget can be shown more than once; m_pulse lets only the first show light the dot and
    // start the animations.
    if (m_pulse)
        return;
    m_pulse = true;
    m_dot->setStyleSheet(QStringLiteral("background: rgb(255,59,48); border-radius: 2px;"));
    m_outer->start();
    // The inner halo starts 100 ms after the outer one, so they swell slightly out of step. With
    // m_inner as the context, the call is dropped if the view is destroyed before then.
    QTimer::singleShot(100, m_inner, [inner = m_inner] { inner->start(); });
}

