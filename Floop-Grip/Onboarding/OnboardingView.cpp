/*
 * Hosts the onboarding: a backdrop, a header and a content area holding one step at a time. Step
 * callbacks, the back button and outside callers all end in setStep, which swaps the step view,
 * updates the header and starts two animations, the backdrop's fade and the new step's rise.
 * Whichever of these stops last reports the end of the transition. The last step goes to finish
 * instead, which records completion and then calls the owner back.
 */
#include "OnboardingView.h"

#include "CameraStep.h"
#include "CloseFriendsStep.h"
#include "ConnectStep.h"
#include "DoneStep.h"
#include "EditorialBackdrop.h"
#include "Endpoints.h"
#include "FloopAccount.h"
#include "MicStep.h"
#include "OnboardingFlow.h"
#include "OnboardingStyle.h"
#include "ProfileStep.h"
#include "Theme.h"
#include "WelcomeStep.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>

namespace {
using S = OnboardingStyle;
constexpr int kMaxContentWidth = 440;
constexpr int kSideMargin = 44;
constexpr int kStepRise = 24; // how far a new step rises into place
} // namespace

OnboardingView::OnboardingView(FloopAccount &account, std::function<void()> complete, QWidget *parent)
    : QWidget(parent), onComplete(std::move(complete)), m_account(account)
{
    setFixedSize(width, height);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::bg());
    setPalette(pal);

    // Made before the other children, so it lies beneath them in the stacking order. It is in no
    // layout, which is why its geometry is set by hand here and on resize.
    m_backdrop = new EditorialBackdrop(this);
    m_backdrop->setObjectName(QStringLiteral("backdrop"));
    m_backdrop->setGeometry(rect());
    m_backdropFade = new QPropertyAnimation(m_backdrop, "backdropOpacity", this);
    m_backdropFade->setDuration(backdropFadeMs);
    m_backdropFade->setEasingCurve(QEasingCurve::InOutQuad);
    // The fade and each rise both end in endOfAnimation, which lets only the later one through.
    connect(m_backdropFade, &QAbstractAnimation::finished, this, &OnboardingView::endOfAnimation);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(kSideMargin, 28, kSideMargin, 0);
    auto *masthead = new QVBoxLayout;
    masthead->setSpacing(2);
    auto *host = S::label(QUrl(Endpoints::current().programWeb).host(), S::font(9, QFont::DemiBold, S::Design::standard, 1.8),
                          S::alpha(Theme::paper(), 0.55), this);
    host->setObjectName(QStringLiteral("mastheadHost"));
    masthead->addWidget(host);
    auto *tagline = S::label(QStringLiteral("AGENTIC SOCIAL MEDIA"), S::font(7, QFont::DemiBold, S::Design::standard, 2.2),
                             S::alpha(Theme::paper(), 0.30), this);
    tagline->setObjectName(QStringLiteral("mastheadTagline"));
    masthead->addWidget(tagline);
    header->addLayout(masthead);
    header->addStretch(1);

    // The counter and back button share this parent so that refreshHeader can show or hide both at
    // once.
    m_headerControls = new QWidget(this);
    auto *controls = new QHBoxLayout(m_headerControls);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(12);
    m_counter = S::label(QString(), S::font(9, QFont::DemiBold, S::Design::monospaced, 1.5), S::alpha(Theme::paper(), 0.40),
                         m_headerControls);
    m_counter->setObjectName(QStringLiteral("stepCounter"));
    controls->addWidget(m_counter);
    m_back = new QPushButton(QStringLiteral("BACK"), m_headerControls);
    m_back->setObjectName(QStringLiteral("backButton"));
    m_back->setCursor(Qt::PointingHandCursor);
    m_back->setFont(S::font(9, QFont::DemiBold, S::Design::standard, 1.4));
    // Drawn at 18 pixels and shown at 9, which leaves detail to spare on a high-density screen.
    m_back->setIcon(QIcon(S::symbol(QStringLiteral("chevron.left"), S::alpha(Theme::paper(), 0.5), 18)));
    m_back->setIconSize(QSize(9, 9));
    const QColor fg = S::alpha(Theme::paper(), 0.5);
    const QColor bgc = S::alpha(Theme::paper(), 0.06);
    m_back->setStyleSheet(QStringLiteral("QPushButton { color: rgba(%1,%2,%3,%4); background: rgba(%5,%6,%7,%8);"
                                         " border: none; border-radius: 10px; padding: 5px 10px; }")
                              .arg(fg.red()).arg(fg.green()).arg(fg.blue()).arg(fg.alpha())
                              .arg(bgc.red()).arg(bgc.green()).arg(bgc.blue()).arg(bgc.alpha()));
    connect(m_back, &QPushButton::clicked, this, &OnboardingView::goBack);
    controls->addWidget(m_back);
    header->addWidget(m_headerControls);
    column->addLayout(header);

    // Equal stretches above and below keep the content centred in the space under the header; the
    // rise in setStep relies on this.
    column->addStretch(1);
    m_content = new QWidget(this);
    m_contentLayout = new QHBoxLayout(m_content);
    m_contentLayout->setContentsMargins(kSideMargin, 0, kSideMargin, 0);
    column->addWidget(m_content);
    column->addStretch(1);

    // Comes last because setStep uses the backdrop, its fade, the header and the content layout
    // made above.
    setStep(OnboardingStep::welcome);
}

// Makes a new view on each visit, so going back does not bring back the earlier widget or what it
// held. The steps are children of m_content, so the callbacks that capture this view do not
// outlive it in normal teardown.
QWidget *OnboardingView::buildStep(OnboardingStep step)
{
    auto next = [this] { advance(); };
    switch (step) {
    case OnboardingStep::welcome:
        return new WelcomeStep(next, m_content);
    case OnboardingStep::connect:
        return new ConnectStep(m_account, next, m_content);
    case OnboardingStep::profile:
        return new ProfileStep(m_account, next, m_content);
    case OnboardingStep::friends:
        return new CloseFriendsStep(m_account, next, m_content);
    case OnboardingStep::mic:
        return new MicStep(next, m_content);
    case OnboardingStep::camera:
        return new CameraStep(next, m_content);
    case OnboardingStep::done:
        return new DoneStep(m_account, [this] { finish(); }, m_content);
    }
    return nullptr;
}

void OnboardingView::setStep(OnboardingStep step)
{
    // True only while no step view exists, as in the constructor's call. That step appears in
    // place, with no animation and no transitionFinished.
    const bool first = !m_stepView;
    m_step = step;
    if (m_stepView) {
        // The old step may be the sender of this change: let it return first.
        m_contentLayout->removeWidget(m_stepView);
        m_stepView->hide();
        m_stepView->deleteLater();
    }
    m_stepView = buildStep(step);
    m_stepView->setObjectName(QStringLiteral("stepView"));
    // At the fixed width the side margins leave 520 - 2 x 44 = 432 pixels, already under this cap
    // of 440.
    m_stepView->setMaximumWidth(kMaxContentWidth);
    m_contentLayout->addWidget(m_stepView);
    // A child added to a parent that is already visible stays hidden until it is shown.
    m_stepView->show();
    refreshHeader();

    const double target = OnboardingFlow::backdropOpacity(step);
    if (first) {
        m_backdrop->setBackdropOpacity(target);
        return;
    }
    // A fade cut short goes on from the opacity it had reached, so quick step changes do not make
    // the backdrop jump. The fade runs its full time even if both ends are equal, as between two
    // middle steps.
    m_backdropFade->stop();
    m_backdropFade->setStartValue(m_backdrop->backdropOpacity());
    m_backdropFade->setEndValue(target);
    m_backdropFade->start();

    // The new step fades in while it rises from below.
    auto *fade = new QGraphicsOpacityEffect(m_stepView);
    fade->setOpacity(0);
    m_stepView->setGraphicsEffect(fade);
    // A child of the step view, as is the effect, so both go when a step is replaced and the
    // animation is not left driving a deleted effect.
    auto *rise = new QVariantAnimation(m_stepView);
    rise->setDuration(stepTransitionMs);
    rise->setEasingCurve(QEasingCurve::OutCubic);
    rise->setStartValue(0.0);
    rise->setEndValue(1.0);
    QPointer<QWidget> view = m_stepView;
    connect(rise, &QVariantAnimation::valueChanged, this, [this, fade](const QVariant &v) {
        const double t = v.toDouble();
        fade->setOpacity(t);
        const int offset = qRound((1 - t) * kStepRise);
        // The margin is twice the offset because the content is centred. At the start, 48 extra
        // pixels on top make the content 48 taller, which moves its top edge up by 24; the step
        // sits 48 below that edge, so it ends up 24 lower than its final place.
        m_contentLayout->setContentsMargins(kSideMargin, 2 * offset, kSideMargin, 0);
    });
    connect(rise, &QVariantAnimation::finished, this, [this, view] {
        m_contentLayout->setContentsMargins(kSideMargin, 0, kSideMargin, 0);
        // Removing the effect deletes it, and the step is then painted directly again rather than
        // through an off-screen image. The guarded pointer covers a step that is already gone.
        if (view)
            view->setGraphicsEffect(nullptr);
        endOfAnimation();
    });
    // Stopping an animation before its end does not emit finished, so the replaced step neither
    // resets the margins nor reports an end while the new one is rising.
    if (m_rise)
        m_rise->stop();
    m_rise = rise;
    // The animation deletes itself once stopped. m_rise is a QPointer and turns null then, which
    // inTransition reads as no rise.
    rise->start(QAbstractAnimation::DeleteWhenStopped);
}

bool OnboardingView::inTransition() const
{
    return m_backdropFade->state() != QAbstractAnimation::Stopped
        || (m_rise && m_rise->state() != QAbstractAnimation::Stopped);
}

void OnboardingView::endOfAnimation()
{
    // With 600 ms for the fade and 350 ms for the rise, the rise normally returns here and the
    // fade's end emits the signal.
    if (inTransition())
        return;
    // The step's place is final once its layout has taken the last margins.
    m_contentLayout->activate();
    emit transitionFinished();
}

void OnboardingView::refreshHeader()
{
    const bool controls = OnboardingFlow::showsCounter(m_step);
    m_headerControls->setVisible(controls);
    m_counter->setText(controls ? OnboardingFlow::counterText(m_step) : QString());
}

void OnboardingView::advance()
{
    // On done there is no next step and the call does nothing; that step is given finish instead.
    if (const auto next = OnboardingFlow::next(m_step))
        setStep(*next);
}

void OnboardingView::goBack()
{
    if (const auto back = OnboardingFlow::back(m_step))
        setStep(*back);
}

void OnboardingView::finish()
{
    // Recorded before the callback is queued, so the account is already marked when onComplete
    // runs, and stays marked even if this view is destroyed first.
    m_account.setOnboardingComplete(true);
    // Queued, so an opener that deletes the window in `onComplete` does not pull
    // the pressed button out from under its own click.
    QMetaObject::invokeMethod(this, [this] {
        if (onComplete)
            onComplete();
    }, Qt::QueuedConnection);
}

void OnboardingView::resizeEvent(QResizeEvent *) { m_backdrop->setGeometry(rect()); }

void OnboardingView::mousePressEvent(QMouseEvent *event)
{
    // The window moves by dragging its background.
    if (event->button() == Qt::LeftButton && window()->windowHandle()) {
        window()->windowHandle()->startSystemMove();
        return;
    }
    QWidget::mousePressEvent(event);
}
