/*
 * Shows a line of text in the page's place and makes the page in steps: the first paint or the
 * fallback timer leads to start(), which has the engine prepared and then goes on to makePage().
 * Both ways into start() meet at m_preparing, so the preparation runs once however they are timed.
 */
#include "PageLoadingLayer.h"

#include "CallOverlayStyle.h"
#include "WebViewModule.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

PageLoadingLayer::PageLoadingLayer(const QString &objectName, const QString &text, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(objectName);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *column = new QVBoxLayout(this);
    column->setAlignment(Qt::AlignCenter);
    QLabel *line = CallOverlayStyle::label(text, CallOverlayStyle::font(11, QFont::Medium),
                                           CallOverlayStyle::white(0.6), this);
    line->setAlignment(Qt::AlignCenter);
    column->addWidget(line, 0, Qt::AlignHCenter);
}

void PageLoadingLayer::startPage(std::function<QWidget *()> makePage, int fallbackMs)
{
    m_makePage = std::move(makePage);
    QTimer::singleShot(fallbackMs, this, &PageLoadingLayer::start);
}

void PageLoadingLayer::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (!std::exchange(m_painted, true))
        QTimer::singleShot(0, this, &PageLoadingLayer::start);
}

void PageLoadingLayer::start()
{
    // The order of the tests matters: a paint that comes before startPage() must not set
    // m_preparing, or the fallback timer could no longer start the page.
    if (!m_makePage || std::exchange(m_preparing, true))
        return;
    WebViewModule::prepare(this, [this](WebViewModule *views) {
        if (!views) {
            makePage();
            return;
        }
        WebViewModule::startEngine(views);
        QTimer::singleShot(0, this, &PageLoadingLayer::makePage);
    });
}

void PageLoadingLayer::makePage()
{
    if (!m_makePage)
        return;
    // The function is emptied before it runs, so a repeated call ends at the check above.
    QWidget *page = std::exchange(m_makePage, nullptr)();
    if (page && page->property("pageLoaded").toBool()) {
        connect(page, SIGNAL(loadFinished(bool)), this, SLOT(hide()));
        connect(page, SIGNAL(loadFinished(bool)), this, SLOT(pageLoaded(bool)));
    } else
        hide();
}

void PageLoadingLayer::pageLoaded(bool ok)
{
    if (ok)
        WebViewModule::rememberPageHeld();
}
