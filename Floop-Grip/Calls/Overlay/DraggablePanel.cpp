#include "DraggablePanel.h"

#include "Log.h"
#include "PanelWindow.h"
#include "Paths.h"
#include "WebPageSurface.h"
#include "WebViewModule.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QLibrary>
#include <QMouseEvent>
#include <QWindow>
#include <cmath>
#include <utility>

namespace {
// The surface maker from the module beside the program (or, for a program
// that runs from its build tree, in that tree); looked for once. The module
// stays loaded for the rest of the run.
WebPageSurface::Entry surfaceMaker()
{
    static const WebPageSurface::Entry entry = []() -> WebPageSurface::Entry {
        QStringList paths{Paths::appFolder() + QLatin1Char('/') + WebPageSurface::fileName};
#ifdef FG_GLSURFACE_BUILD_PATH
        if (Paths::runsFromBuildTree())
            paths << QStringLiteral(FG_GLSURFACE_BUILD_PATH);
#endif
        for (const QString &path : paths) {
            if (!QFileInfo::exists(path))
                continue;
            QLibrary library(path);
            if (const auto found = reinterpret_cast<WebPageSurface::Entry>(library.resolve(WebPageSurface::entryName)))
                return found;
            Log::line(QStringLiteral("DraggablePanel"), library.errorString());
        }
        Log::line(QStringLiteral("DraggablePanel"),
                  QStringLiteral("%1 not found beside the program: a panel is made again when its page arrives")
                      .arg(WebPageSurface::fileName));
        return nullptr;
    }();
    return entry;
}
} // namespace

DraggablePanel::DraggablePanel(const QRect &contentRect, QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setAttribute(Qt::WA_ShowWithoutActivating);
    setGeometry(contentRect);
    PanelWindow::avoidInvalidTransientParent(this);
    m_holdTimer.setInterval(closeCheckMs);
    connect(&m_holdTimer, &QTimer::timeout, this, &DraggablePanel::checkHeldClose);
    // Mouse events go to the child under the pointer, so the panel sees them
    // on their way there.
    qApp->installEventFilter(this);
}

DraggablePanel::~DraggablePanel()
{
    qApp->removeEventFilter(this);
}

bool DraggablePanel::isWebView(const QWidget *widget)
{
    for (const QObject *o = widget; o; o = o->parent()) {
        const QString name = QString::fromLatin1(o->metaObject()->className());
        if (name.contains(QLatin1String("WebView")) || o->inherits("QWebEngineView"))
            return true;
        if (o->isWidgetType() && static_cast<const QWidget *>(o)->isWindow())
            break;
    }
    return false;
}

bool DraggablePanel::eventFilter(QObject *watched, QEvent *event)
{
    const auto type = event->type();
    if (type == QEvent::KeyPress && onEscape && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape
        && watched->isWidgetType() && static_cast<QWidget *>(watched)->window() == this) {
        // Run in a later turn: it may close (and delete) this panel.
        QMetaObject::invokeMethod(this, [escape = onEscape] { escape(); }, Qt::QueuedConnection);
        return true;
    }
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return false;
    if (!watched->isWidgetType())
        return false;
    auto *receiver = static_cast<QWidget *>(watched);
    if (receiver->window() != this)
        return false;
    const bool swallow = handleMouse(static_cast<QMouseEvent *>(event));
    if (swallow && type == QEvent::MouseMove && m_dragging)
        cancelPress(receiver);
    return swallow;
}

void DraggablePanel::cancelPress(QWidget *receiver)
{
    // Moves and releases go to the widget that took the press; a button among
    // it and its parents is popped up so the drag does not show it held down.
    for (QWidget *w = receiver; w && !w->isWindow(); w = w->parentWidget()) {
        if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            if (button->isDown())
                button->setDown(false);
            return;
        }
    }
}

bool DraggablePanel::handleMouse(QMouseEvent *event)
{
    const QPointF inPanel = event->globalPosition() - QPointF(pos());
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (event->button() == Qt::LeftButton) {
            // Hit-test at the press point rather than trusting the receiver: an
            // ignored press travels on to the parents.
            m_dragStart = inPanel;
            m_clickedWebView = isWebView(childAt(inPanel.toPoint()));
            m_pressGlobal = event->globalPosition();
            m_dragging = false;
        }
        return false;
    case QEvent::MouseButtonRelease:
        if (event->button() == Qt::LeftButton) {
            // The release that ends a drag reaches no control, so nothing clicks.
            const bool dragged = m_dragging && !m_clickedWebView;
            m_dragStart.reset();
            m_clickedWebView = false;
            m_dragging = false;
            return dragged;
        }
        return false;
    case QEvent::MouseMove: {
        if (!(event->buttons() & Qt::LeftButton) || m_clickedWebView || !m_dragStart)
            return false;
        // The grabbed point stays under the pointer, so each move is measured
        // from where the button went down.
        const QPointF delta = inPanel - *m_dragStart;
        if ((event->globalPosition() - m_pressGlobal).manhattanLength() >= QApplication::startDragDistance())
            m_dragging = true;
        if (std::abs(delta.x()) > dragThreshold || std::abs(delta.y()) > dragThreshold) {
            // A Wayland compositor places windows itself and ignores move():
            // it is asked to take the drag over, and keeps the pointer until
            // the button goes up (that release never reaches the panel).
            if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && windowHandle()
                && windowHandle()->startSystemMove()) {
                m_dragging = true;
                m_dragStart.reset();
                return true;
            }
            move(pos() + delta.toPoint());
        }
        return true;
    }
    default:
        return false;
    }
}

void DraggablePanel::prepareForWebPage()
{
    // Where pages are shown at all (a window system with OpenGL): a widget
    // that draws through OpenGL, never shown, makes the window OpenGL-ready
    // from the start, as the page's view will need it. A window made without
    // it would be made again when the page arrives: taken off the screen and
    // shown anew, losing the focus and the place the user gave it.
    const QString platform = QGuiApplication::platformName();
    if (windowHandle() || findChild<QWidget *>(QStringLiteral("webPageSurface"))
        || !(platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"))))
        return;
    // Until the driver has loaded, making such a window would load it on the
    // GUI thread: present() waits for it (the program loads it as it starts).
    if (!WebViewModule::graphicsLoaded()) {
        m_surfaceWhenReady = true;
        return;
    }
    makeWebPageSurface();
}

void DraggablePanel::makeWebPageSurface()
{
    m_surfaceWhenReady = false;
    if (findChild<QWidget *>(QStringLiteral("webPageSurface")))
        return;
    const WebPageSurface::Entry make = surfaceMaker();
    QWidget *surface = make ? make(this) : nullptr;
    if (!surface)
        return;
    surface->setObjectName(QStringLiteral("webPageSurface"));
    surface->setAttribute(Qt::WA_TransparentForMouseEvents);
    surface->hide();
}

void DraggablePanel::present()
{
    m_presenting = true;
    WebViewModule::whenGraphicsReady(this, [this] {
        if (!std::exchange(m_presenting, false))
            return;
        if (m_surfaceWhenReady && !windowHandle())
            makeWebPageSurface();
        show();
        raise();
        activateWindow();
    });
}

void DraggablePanel::closeWhen(std::function<bool()> ready, int boundMs)
{
    m_holdReady = std::move(ready);
    m_holdDeadline = QDeadlineTimer(std::max(0, boundMs));
    m_holdTimer.start();
}

void DraggablePanel::closeNow()
{
    if (!isHoldingClose())
        return;
    m_holdDeadline = QDeadlineTimer(0);
    checkHeldClose();
}

void DraggablePanel::checkHeldClose()
{
    if (!m_holdDeadline.hasExpired() && m_holdReady && !m_holdReady())
        return;
    m_holdTimer.stop();
    m_holdReady = nullptr;
    m_closingNow = true;
    close();
    m_closingNow = false;
}

void DraggablePanel::closeEvent(QCloseEvent *event)
{
    if (!m_closingNow && (m_holdTimer.isActive() || (holdClose && holdClose()))) {
        event->ignore();
        return;
    }
    m_presenting = false;
    emit windowWillClose(this);
    QWidget::closeEvent(event);
}
