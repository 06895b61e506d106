/*
 * Sets up the fixed-size dark window around a single OnboardingView and centres it on the primary
 * screen. The completion callback is moved straight into the view, so the window keeps no flow
 * state itself. Preparing the photo needs no window, but its size must match the one fixed in the
 * constructor.
 */
#include "OnboardingWindow.h"

#include "EditorialBackdrop.h"
#include "OnboardingView.h"
#include "Theme.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

OnboardingWindow::OnboardingWindow(FloopAccount &account, std::function<void()> onComplete, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QStringLiteral("Welcome to Floop-Grip"));
    setFixedSize(OnboardingView::width, OnboardingView::height);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::rgb(7, 7, 7));
    setPalette(pal);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_view = new OnboardingView(account, std::move(onComplete), this);
    layout->addWidget(m_view);
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // An available area of 1920 by 1040 at the origin has its centre at (959, 519), which puts
        // a 520 by 720 window at (699, 159).
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void OnboardingWindow::prepare()
{
    // The backdrop fills the view, which has the window's fixed size and
    // the theme's background.
    EditorialBackdrop::preparePhoto(QSize(OnboardingView::width, OnboardingView::height), Theme::bg());
}
