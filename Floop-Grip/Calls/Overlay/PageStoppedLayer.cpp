/*
 * Covers a stopped page with a message, an optional note and the buttons Reload and Close. The
 * watched view's signal leads to showStopped(), which puts the layer in front and takes over the
 * panel's Escape; reloadPage() undoes both and calls the view. The view is reached only by signal
 * and method names. Separately, keepClearOf() and resizeEvent() both end in placeContent(), which
 * fits the content between the controls drawn above the layer.
 */
#include "PageStoppedLayer.h"

#include "CallOverlayStyle.h"
#include "DraggablePanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace {
// Space kept between the layer's content and its edges or what is drawn over it.
constexpr int sideMargin = 16;
constexpr int bandMargin = 12;

QPushButton *button(const QString &text, const QString &objectName, const QColor &fill, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(objectName);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(CallOverlayStyle::font(12, QFont::DemiBold));
    // Both buttons side by side fit the narrowest call area beside the invite column.
    b->setMinimumSize(84, 34);
    b->setStyleSheet(QStringLiteral("QPushButton { color: white; background: %1; border: none; border-radius: 17px;"
                                    " padding: 0 14px; }"
                                    " QPushButton:focus { border: 2px solid rgba(255,255,255,0.7); }")
                         .arg(fill.name(QColor::HexArgb)));
    return b;
}
} // namespace

PageStoppedLayer::PageStoppedLayer(const QString &objectName, const QString &title, const QString &detail,
                                   QWidget *parent)
    : QWidget(parent)
{
    setObjectName(objectName);
    // It stands in for the page: the panel's colour, not the page's blank.
    setAutoFillBackground(true);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(sideMargin, bandMargin, sideMargin, bandMargin);
    column->setSpacing(10);
    column->addStretch(1);
    QLabel *heading = CallOverlayStyle::label(title, CallOverlayStyle::font(17, QFont::DemiBold),
                                              CallOverlayStyle::white(), this);
    heading->setObjectName(QStringLiteral("pageStoppedTitle"));
    heading->setAlignment(Qt::AlignCenter);
    heading->setWordWrap(true);
    column->addWidget(heading);
    QLabel *text = CallOverlayStyle::label(detail, CallOverlayStyle::font(12, QFont::Normal),
                                           CallOverlayStyle::white(0.7), this);
    text->setObjectName(QStringLiteral("pageStoppedDetail"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    column->addWidget(text);
    m_note = CallOverlayStyle::label(QString(), CallOverlayStyle::font(11, QFont::Medium), CallOverlayStyle::red(),
                                     this);
    m_note->setObjectName(QStringLiteral("pageStoppedNote"));
    m_note->setAlignment(Qt::AlignCenter);
    m_note->setWordWrap(true);
    m_note->hide();
    column->addWidget(m_note);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    row->addStretch(1);
    m_reload = button(QStringLiteral("Reload"), QStringLiteral("pageReloadButton"), CallOverlayStyle::blue(), this);
    QPushButton *close = button(QStringLiteral("Close"), QStringLiteral("pageCloseButton"),
                                CallOverlayStyle::white(0.18), this);
    row->addWidget(m_reload);
    row->addWidget(close);
    row->addStretch(1);
    column->addSpacing(8);
    column->addLayout(row);
    column->addStretch(1);
    connect(m_reload, &QPushButton::clicked, this, &PageStoppedLayer::reloadPage);
    connect(close, &QPushButton::clicked, this, &PageStoppedLayer::closeRequested);
    hide();
}

void PageStoppedLayer::watch(QWidget *page)
{
    m_page = page;
    // Looking the signal up first leaves a view without it unconnected, where a connect by name
    // would fail with a warning.
    if (page && page->metaObject()->indexOfSignal("pageStopped()") >= 0)
        connect(page, SIGNAL(pageStopped()), this, SLOT(showStopped()));
}

void PageStoppedLayer::keepClearOf(const QRegion &drawn)
{
    if (drawn == m_drawn)
        return;
    m_drawn = drawn;
    placeContent();
}

void PageStoppedLayer::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeContent();
}

// Finds the tallest run of free rows and turns it into layout margins. Example: in an area of rows
// 0 to 299 with rows 0 to 39 and 240 to 299 taken, the free band is 40 to 239, so the top margin
// is 40 + 12 = 52 and the bottom one 299 - 239 + 12 = 72.
void PageStoppedLayer::placeContent()
{
    const QRect area = contentsRect();
    // The rows of the area something is drawn across, top to bottom.
    QList<QPair<int, int>> taken;
    for (const QRect &r : m_drawn)
        if (r.intersects(area))
            taken.append(qMakePair(std::max(r.top(), area.top()), std::min(r.bottom(), area.bottom())));
    std::sort(taken.begin(), taken.end());
    // The band starts out empty, its bottom one row above its top, so that even a free band of a
    // single row (difference 0 against -1) replaces it. Of two equally tall bands the upper one
    // stays.
    int bandTop = area.top(), bandBottom = area.top() - 1;
    int from = area.top();
    const auto consider = [&](int top, int bottom) {
        if (bottom - top > bandBottom - bandTop) {
            bandTop = top;
            bandBottom = bottom;
        }
    };
    for (const auto &[top, bottom] : taken) {
        if (top > from)
            consider(from, top - 1);
        // Rectangles may overlap, so the next free row must not move back up: after rows 0 to 99,
        // a rectangle over rows 20 to 40 leaves it at 100.
        from = std::max(from, bottom + 1);
    }
    if (from <= area.bottom())
        consider(from, area.bottom());
    if (bandBottom < bandTop) // all of it taken: the content keeps the whole area
        bandBottom = area.bottom();
    layout()->setContentsMargins(sideMargin, bandTop - area.top() + bandMargin, sideMargin,
                                 area.bottom() - bandBottom + bandMargin);
}

void PageStoppedLayer::setNote(const QString &note, const QColor &color)
{
    m_note->setText(note);
    CallOverlayStyle::setLabelColor(m_note, color);
    m_note->setVisible(!note.isEmpty());
}

QString PageStoppedLayer::note() const
{
    return m_note->text();
}

void PageStoppedLayer::showStopped()
{
    m_stopped = true;
    show();
    // Over the page's view, whatever has been raised since.
    if (m_under)
        stackUnder(m_under);
    else
        raise();
    m_reload->setFocus(Qt::OtherFocusReason);
    setEscapeCloses(true);
}

void PageStoppedLayer::reloadPage()
{
    m_stopped = false;
    setEscapeCloses(false);
    hide();
    // The view may have been destroyed, or have no such method; the layer has stepped aside by
    // then all the same.
    if (m_page && m_page->metaObject()->indexOfMethod("reloadPage()") >= 0)
        QMetaObject::invokeMethod(m_page, "reloadPage");
}

// The panel holds a single Escape handler, so switching this off clears whatever is set there and
// Escape reaches the widgets again. Outside a DraggablePanel this does nothing, and only the Close
// button is left.
void PageStoppedLayer::setEscapeCloses(bool on)
{
    auto *panel = qobject_cast<DraggablePanel *>(window());
    if (!panel)
        return;
    if (!on) {
        panel->onEscape = nullptr;
        return;
    }
    // The handler is stored in the panel and can outlive this layer, so it holds a guarded
    // pointer.
    QPointer<PageStoppedLayer> self(this);
    panel->onEscape = [self] {
        if (self)
            emit self->closeRequested();
    };
}
