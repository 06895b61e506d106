/*
 * Builds the card for the camera step and keeps it matched to the recorder's state. refresh()
 * derives what is visible from the recorder, and it runs when the recorder reports a change, on
 * each timer tick and when the card is shown. The record and cancel buttons just call the
 * callbacks given at construction; the card's look changes once the recorder itself has changed.
 * The clock is a count of ticks kept in m_elapsed, not a time read from the recording.
 */
#include "QuickFloopReelPreviewView.h"

#include "QuickFloopRecorder.h"
#include "ReelCameraPreview.h"
#include "ReelRecordButton.h"
#include "ReelStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {
// The card's size equals QuickFloopReelHUD::previewSize, which the panel is given for this step,
// so the two must change together.
constexpr int kWidth = 340;
constexpr int kHeight = 620;
// 252 by 448 is a 9:16 picture: 252 / 9 and 448 / 16 are both 28.
constexpr int kPictureWidth = 252;
constexpr int kPictureHeight = 448;
constexpr qreal kPictureRadius = 16;
constexpr int kVerticalInset = 14;
constexpr int kSpacing = 10;

// The dark rounded frame the picture sits in.
class PictureFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), kPictureRadius, kPictureRadius);
        // An alpha of 153 out of 255 is 60 percent black, which shows wherever the children leave
        // the frame uncovered.
        p.fillPath(shape, QColor(0, 0, 0, 153));
    }
};
} // namespace

QuickFloopReelPreviewView::QuickFloopReelPreviewView(QuickFloopRecorder *recorder, std::function<void()> onRecordToggle,
                                                     std::function<void()> onCancel, int tickMs, QWidget *parent)
    : HudCard(parent, 28), m_recorder(recorder), m_onRecordToggle(std::move(onRecordToggle)),
      m_onCancel(std::move(onCancel))
{
    setFixedSize(kWidth, kHeight);
    auto *layout = new QVBoxLayout(this);
    // At the full 24/18 the column is taller than the panel and would be cut at
    // both ends; tighter vertical gaps keep all of it in view.
    layout->setContentsMargins(24, kVerticalInset, 24, kVerticalInset);
    layout->setSpacing(kSpacing);
    layout->setAlignment(Qt::AlignCenter);

    // Header: a red dot and the REC title while recording.
    auto *header = new QWidget(this);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(6);
    m_dot = new QLabel(header);
    m_dot->setObjectName(QStringLiteral("recDot"));
    m_dot->setFixedSize(5, 5);
    m_dot->setStyleSheet(QStringLiteral("background: red; border-radius: 2px;"));
    m_title = new QLabel(header);
    m_title->setObjectName(QStringLiteral("title"));
    headerRow->addStretch();
    headerRow->addWidget(m_dot, 0, Qt::AlignVCenter);
    headerRow->addWidget(m_title);
    headerRow->addStretch();
    layout->addWidget(header);

    // The picture: frame, live picture or warming-up note, and the clock.
    auto *picture = new PictureFrame(this);
    picture->setObjectName(QStringLiteral("picture"));
    picture->setFixedSize(kPictureWidth, kPictureHeight);
    // The view can be built without a recorder; the preview then gets a null session and refresh()
    // leaves the warming-up note on show.
    m_camera = new ReelCameraPreview(recorder ? recorder->session() : nullptr, picture);
    m_camera->setObjectName(QStringLiteral("cameraPreview"));
    m_camera->setGeometry(0, 0, kPictureWidth, kPictureHeight);
    m_camera->setCornerRadius(kPictureRadius);
    m_camera->setFlipped(true);

    m_warming = new QWidget(picture);
    m_warming->setObjectName(QStringLiteral("warmingUp"));
    // Covers the same area as the camera picture; refresh() shows exactly one of the two.
    m_warming->setGeometry(0, 0, kPictureWidth, kPictureHeight);
    auto *warmingColumn = new QVBoxLayout(m_warming);
    warmingColumn->setSpacing(8);
    warmingColumn->setAlignment(Qt::AlignCenter);
    auto *icon = new QLabel(m_warming);
    icon->setPixmap(ReelStyle::symbol(QStringLiteral("video"), 28, 0.4));
    icon->setAlignment(Qt::AlignCenter);
    warmingColumn->addWidget(icon);
    warmingColumn->addWidget(
        HudCard::label(QStringLiteral("CAMERA WARMING UP"), hudFont(8, QFont::DemiBold, 2.4), 0.45, m_warming));

    m_timer = HudCard::label(timeText(0), hudFont(12, QFont::Bold, 0.8, true), 1.0, picture);
    m_timer->setObjectName(QStringLiteral("timer"));
    m_timer->setStyleSheet(QStringLiteral("color: white; background: rgba(0,0,0,140); border-radius: 11px;"
                                          " padding: 5px 10px;"));
    m_timer->adjustSize();
    // Keeps the clock's right edge 12 pixels inside the picture: a label 60 wide starts at x = 252
    // - 12 - 60 = 180.
    m_timer->move(kPictureWidth - 12 - m_timer->width(), 12);
    layout->addWidget(picture, 0, Qt::AlignHCenter);

    // Hints.
    auto *hints = new QWidget(this);
    auto *hintColumn = new QVBoxLayout(hints);
    hintColumn->setContentsMargins(0, 0, 0, 0);
    hintColumn->setSpacing(4);
    // Created empty because refresh() sets the wording, which depends on whether a recording runs.
    m_hint = HudCard::label(QString(), hudFont(8, QFont::DemiBold, 2.0), 0.55, hints);
    m_hint->setObjectName(QStringLiteral("hint"));
    hintColumn->addWidget(m_hint);
    hintColumn->addWidget(HudCard::label(QStringLiteral("ESC TO CANCEL"), hudFont(7, QFont::DemiBold, 1.8), 0.35, hints));
    layout->addWidget(hints);

    m_record = new ReelRecordButton(this);
    m_record->setObjectName(QStringLiteral("recordButton"));
    // The button does not flip its own look here; refresh() sets that from the recorder, so a
    // toggle that starts nothing leaves it unchanged.
    connect(m_record, &QAbstractButton::clicked, this, [this] {
        if (m_onRecordToggle)
            m_onRecordToggle();
    });
    layout->addWidget(m_record, 0, Qt::AlignHCenter);

    auto *cancel = HudCard::textButton(QStringLiteral("CANCEL"), hudFont(8, QFont::DemiBold, 2.0),
                                       QStringLiteral("QPushButton { color: rgba(255,255,255,140); background: transparent;"
                                                      " border: none; }"),
                                       this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (m_onCancel)
            m_onCancel();
    });
    layout->addWidget(cancel, 0, Qt::AlignHCenter);

    m_tick = new QTimer(this);
    m_tick->setInterval(tickMs);
    connect(m_tick, &QTimer::timeout, this, &QuickFloopReelPreviewView::tick);
    // Runs for the whole life of the view, before and between recordings too; tick() decides
    // whether a tick counts.
    m_tick->start();
    // Shows a start or stop at once instead of waiting for the next tick.
    if (recorder)
        connect(recorder, &QuickFloopRecorder::changed, this, &QuickFloopReelPreviewView::refresh);
    // The title, hint and visibility have no proper values until this first call.
    refresh();
}

// Minutes are not folded into hours: 75 seconds gives "01:15" and 3600 gives "60:00".
QString QuickFloopReelPreviewView::timeText(int seconds)
{
    return QString::asprintf("%02d:%02d", seconds / 60, seconds % 60);
}

// Each showing starts the clock from zero.
void QuickFloopReelPreviewView::showEvent(QShowEvent *event)
{
    HudCard::showEvent(event);
    m_elapsed = 0;
    refresh();
}

// Adds one per tick, so m_elapsed equals seconds only at an interval of 1000 ms; a shorter
// interval makes the clock run faster. A tick outside a recording puts the count back to zero.
void QuickFloopReelPreviewView::tick()
{
    if (m_recorder && m_recorder->isRecording())
        ++m_elapsed;
    else
        m_elapsed = 0;
    refresh();
}

void QuickFloopReelPreviewView::refresh()
{
    // m_recorder is a guarded pointer, so a recorder that was never given or has since been
    // destroyed reads as neither recording nor running.
    const bool recording = m_recorder && m_recorder->isRecording();
    const bool running = m_recorder && m_recorder->isRunning();
    m_dot->setVisible(recording);
    if (recording) {
        m_title->setText(QStringLiteral("QUICK FLOOP · REC"));
        // The longer recording title gets a smaller font and tighter letter spacing than the idle
        // one.
        m_title->setFont(hudFont(8, QFont::DemiBold, 2.6));
        m_title->setStyleSheet(QStringLiteral("color: rgba(255,255,255,166); background: transparent;"));
    } else {
        m_title->setText(QStringLiteral("QUICK FLOOP"));
        m_title->setFont(hudFont(9, QFont::DemiBold, 3.0));
        m_title->setStyleSheet(QStringLiteral("color: rgba(255,255,255,140); background: transparent;"));
    }
    m_camera->setVisible(running);
    m_warming->setVisible(!running);
    m_timer->setVisible(recording);
    m_timer->setText(timeText(m_elapsed));
    // The label's width follows its text, so it is measured again and moved to keep its right edge
    // in place.
    m_timer->adjustSize();
    m_timer->move(kPictureWidth - 12 - m_timer->width(), 12);
    // The camera picture and the warming-up note fill the same frame and could otherwise cover the
    // clock.
    m_timer->raise();
    m_hint->setText(recording ? QStringLiteral("TAP OR SPACE TO STOP") : QStringLiteral("TAP OR SPACE TO RECORD"));
    m_record->setRecording(recording);
}
