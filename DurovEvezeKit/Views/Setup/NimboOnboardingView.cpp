/*
 * Leads the user through setting up the agent in three screens: a welcome, the running install
 * with its progress and log, and a closing summary. One screen exists at a time; showScreen builds
 * it, fills it through refresh and fades it in. The install itself runs in the manager, whose
 * changed signal calls refresh, so what is on view is read from the manager's state and not kept
 * here. The failure block is the exception: it is built once, lies outside the scrolling screens
 * and is merely shown or hidden. When the manager reports the install as done, the wizard moves to
 * the last screen by itself.
 */
#include "NimboOnboardingView.h"

#include "DekCappedScroll.h"
#include "DekClampedText.h"
#include "NimboDancingEmoji.h"
#include "NimboEmoji.h"
#include "NimboNpmLog.h"
#include "NimboPalette.h"
#include "NimboProgressTrack.h"

#include <QDesktopServices>
#include <QEasingCurve>
#include <QFileInfo>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <cmath>

namespace {
// The wizard's palette.
struct T {
    // Serves as the text colour on the light pill buttons; the wizard paints no ground of its own.
    static QColor bg() { return NimboPalette::rgb(7, 7, 7); }
    static QColor paper() { return NimboPalette::rgb(244, 241, 234); }
    static QColor muted() { return NimboPalette::rgb(184, 177, 167); }
    static QColor blue() { return NimboPalette::rgb(74, 133, 255); }
    static QColor orange() { return NimboPalette::rgb(234, 130, 56); }
    static QColor green() { return NimboPalette::rgb(52, 199, 89); }
};

QColor paper(double opacity) { return NimboPalette::alpha(T::paper(), opacity); }

using Design = NimboPalette::Design;
QFont textFont(double pt, QFont::Weight w = QFont::Normal, Design d = Design::Default, double spacing = 0)
{
    return NimboPalette::font(pt, w, d, spacing);
}

QLabel *centredText(const QString &text, double pt, Design design, const QColor &color)
{
    return NimboPalette::label(text, textFont(pt, QFont::Normal, design), color, nullptr, Qt::AlignHCenter | Qt::AlignTop,
                               true);
}

// The equal stretches on both sides leave the inner widget at its own width, where a plain
// vertical layout would widen it to the full column. The box becomes its parent.
QWidget *centred(QWidget *inner)
{
    auto *box = new QWidget;
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    row->addWidget(inner);
    row->addStretch();
    return box;
}

// The radius is half the side, kept as a fraction so odd sides stay round: 12 gives 6px, 7 gives
// 3.5px. Without a stroke width no border rule is written and the stroke colour goes unused.
QLabel *circle(int side, const QColor &fill, const QColor &stroke = Qt::transparent, double strokeWidth = 0)
{
    auto *dot = new QLabel;
    dot->setFixedSize(side, side);
    QString css = QStringLiteral("background: %1; border-radius: %2px;").arg(NimboPalette::css(fill)).arg(side / 2.0);
    if (strokeWidth > 0)
        css += QStringLiteral("border: %1px solid %2;").arg(strokeWidth).arg(NimboPalette::css(stroke));
    dot->setStyleSheet(css);
    return dot;
}

// A thin bar drawn on the wizard's dark ground, not the platform's light one.
void darkScrollBar(QAbstractScrollArea *area)
{
    area->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { width: 6px; background: transparent; margin: 0px; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 24px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
            .arg(NimboPalette::css(paper(0.15))));
}

// What the log box shows of a line: finished tasks green, failures orange.
QColor logLineColor(const QString &line)
{
    // The check mark is looked for first, so a line holding both marks turns green.
    if (line.contains(QStringLiteral("\u2705")))
        return NimboPalette::alpha(T::green(), 0.7);
    if (line.contains(QStringLiteral("\u274C")))
        return T::orange();
    return NimboPalette::alpha(T::muted(), 0.5);
}
} // namespace

// The raw numbers have a gap: 2 and 3 name no step and give nullopt like any other unknown number,
// so a caller has to handle an empty result.
std::optional<NimboOnboardingView::SetupStep> NimboOnboardingView::setupStepFromRaw(int raw)
{
    switch (raw) {
    case 0: return SetupStep::welcome;
    case 1: return SetupStep::installing;
    case 4: return SetupStep::done;
    default: return std::nullopt;
    }
}

// The fractions rise from row to row, so rows are ticked off from top to bottom. Each is the
// progress that must be exceeded, not merely reached. The order here also fixes the order of the
// row widgets, which refreshInstalling pairs with this list by index.
const QList<NimboOnboardingView::InstallRow> &NimboOnboardingView::installRows()
{
    static const QList<InstallRow> rows = {
        {QStringLiteral("Node.js"), 0.3},       {QStringLiteral("Claude CLI"), 0.45},
        {QStringLiteral("Nimbo Server"), 0.55}, {QStringLiteral("Dependencies"), 0.65},
        {QStringLiteral("Services"), 0.85},
    };
    return rows;
}

QString NimboOnboardingView::percentText(double progress)
{
    // NaN and both infinities count as no progress, so an infinite value shows 0% and not 100%.
    // This has to come before the clamp, which lets NaN through.
    if (!std::isfinite(progress))
        progress = 0;
    progress = std::clamp(progress, 0.0, 1.0);
    // Cut off, not rounded, so 100% appears only at the full value: 0.999 becomes 99.9 and shows
    // as 99%.
    return QString::number(qint64(std::trunc(progress * 100))) + QLatin1Char('%');
}

NimboOnboardingView::NimboOnboardingView(NimboManager *nimboManager, const QString &floopUsername,
                                         const QString &floopToken, QWidget *parent)
    : QWidget(parent), m_manager(nimboManager), m_floopUsername(floopUsername), m_floopToken(floopToken)
{
    setObjectName(QStringLiteral("nimboOnboardingView"));
    // Both the installer and openURL are replaceable functions with a default set here; their
    // callers test them, so an emptied one simply does nothing.
    installer = [manager = m_manager](const QString &token, const QString &username) {
        // The pipeline runs on by itself and reports only through the manager's state.
        if (manager)
            manager->installNimbo(token, username);
    };
    openURL = [](const QUrl &url) { QDesktopServices::openUrl(url); };

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("wizardScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The screen takes the height the failure block leaves; its content's
    // height is what it scrolls, not a height the wizard asks of its host.
    m_scroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    // The wizard lies on its host's background.
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_scroll->viewport()->setAutoFillBackground(false);
    darkScrollBar(m_scroll);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    m_stack = new QVBoxLayout(content);
    // The stretch added below stays the last item for the wizard's whole life. Screens are
    // inserted before it at index 0, which holds a short screen at the top of the view.
    m_stack->setContentsMargins(16, 10, 16, 18);
    m_stack->setSpacing(20);
    m_stack->addStretch();
    m_scroll->setWidget(content);
    // The scroll area gives its content a fill of its own; the wizard lies on its host's background.
    content->setAutoFillBackground(false);
    outer->addWidget(m_scroll, 1);
    // Must exist before the first showScreen below, which hides it without a null check. It goes
    // into the outer layout without a stretch, so it keeps its own height and the scroll area
    // gives way.
    m_failureBlock = failureBlock();
    m_failureBlock->hide();
    outer->addWidget(m_failureBlock);

    // The one signal that drives updates. Without a manager the wizard can still be shown, but the
    // installing screen then stays unfilled.
    if (m_manager)
        connect(m_manager, &NimboManager::changed, this, &NimboOnboardingView::refresh);
    showScreen();
}

// Shared by the set-up button and RETRY. The token comes before the username here, the reverse of
// the constructor's order; both are strings, so swapping them would compile unnoticed.
void NimboOnboardingView::startInstall()
{
    if (installer)
        installer(m_floopToken, m_floopUsername);
}

void NimboOnboardingView::setStep(SetupStep step)
{
    // Without this check a repeated step would rebuild the screen and play its fade again.
    if (step == m_step)
        return;
    m_step = step;
    showScreen();
}

// Turns the dance on for good, once the first emoji has been shown. Emojis already on screen are
// switched on here; those of later screens get the flag in their constructor and need no call.
void NimboOnboardingView::setNimboDance()
{
    if (m_nimboDance)
        return;
    m_nimboDance = true;
    for (const auto &emoji : std::as_const(m_emojis))
        if (emoji)
            emoji->setDancing(true);
}

void NimboOnboardingView::showScreen()
{
    // The old screen is hidden at once but deleted later, because this can run inside a click
    // handler of one of its own buttons, as with the set-up button. Deleting it directly would
    // destroy the button while its signal is still being delivered.
    if (m_screen) {
        m_stack->removeWidget(m_screen);
        m_screen->hide();
        m_screen->deleteLater();
    }
    // The emojis belong to the screen that is going; the builder called below adds its own.
    m_emojis.clear();
    // Hidden for whichever screen comes next; refreshInstalling brings it back if the install
    // stands at failed.
    m_failureBlock->hide();
    switch (m_step) {
    case SetupStep::welcome: m_screen = welcomeStep(); break;
    case SetupStep::installing: m_screen = installingStep(); break;
    case SetupStep::done: m_screen = doneStep(); break;
    }
    m_stack->insertWidget(0, m_screen);
    m_screen->show();
    // Filled before the fade begins, so the first visible frame already holds the manager's
    // current values and not empty labels.
    refresh();

    // Each new screen eases in.
    auto *fade = new QGraphicsOpacityEffect(m_screen);
    fade->setOpacity(0);
    m_screen->setGraphicsEffect(fade);
    // As a child of the screen the animation goes with it when the step changes halfway through
    // the fade.
    auto *animation = new QPropertyAnimation(fade, "opacity", m_screen);
    animation->setDuration(stepAnimationMs);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // The effect is taken off once the screen is fully opaque, since a widget with an effect is
    // drawn through an offscreen picture on each repaint. The guarded pointer covers a screen that
    // has been deleted by then.
    QPointer<QWidget> screen = m_screen;
    connect(animation, &QPropertyAnimation::finished, this, [screen] {
        if (screen)
            screen->setGraphicsEffect(nullptr);
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Called for each change of the manager and once per new screen, so what it calls must be cheap to
// repeat. The welcome screen shows nothing that changes and is left out.
void NimboOnboardingView::refresh()
{
    if (m_step == SetupStep::installing)
        refreshInstalling();
    else if (m_step == SetupStep::done)
        refreshDone();
}

// The action is called without a test, so it must not be empty. The button comes without a parent
// and has to be put in a layout by the caller.
QPushButton *NimboOnboardingView::pillButton(const QString &label, std::function<void()> action)
{
    auto *button = new QPushButton(label);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(textFont(10, QFont::DemiBold, Design::Default, 2.2));
    // The height follows the font, with 28 pixels of room around the text. Halving it as an
    // integer keeps the radius within half the height: a font 13 pixels high gives a height of 41
    // and a radius of 20.
    const int height = QFontMetrics(button->font()).height() + 28;
    button->setFixedHeight(height);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: %3px;"
                                         " padding: 0px; }")
                              .arg(NimboPalette::css(T::paper()), NimboPalette::css(T::bg()))
                              .arg(height / 2));
    connect(button, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    return button;
}

// ---- Welcome ----

QWidget *NimboOnboardingView::featureRow(const QString &icon, const QString &text)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("featureRow"));
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);
    h->addWidget(NimboPalette::symbolLabel(icon, 10, T::blue(), 20), 0, Qt::AlignVCenter);
    h->addWidget(NimboPalette::label(text, textFont(11), paper(0.7)), 0, Qt::AlignVCenter);
    // The stretch keeps icon and text together at the left, so the icons of all rows stand in one
    // column while the group as a whole is centred.
    h->addStretch();
    return row;
}

QWidget *NimboOnboardingView::welcomeStep()
{
    auto *screen = new QWidget;
    screen->setObjectName(QStringLiteral("welcomeStep"));
    auto *v = new QVBoxLayout(screen);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(16);

    NimboDancingEmoji::Pose pose;
    pose.points = 48;
    pose.lift = 6;
    pose.angle = 5;
    pose.swingMs = 800;
    pose.topPadding = 20;
    auto *emoji = new NimboDancingEmoji(NimboEmoji::agent(), pose, m_nimboDance);
    emoji->setObjectName(QStringLiteral("welcomeEmoji"));
    // Starts the dance only after the emoji has really been on screen; until then it is built at
    // rest.
    connect(emoji, &NimboDancingEmoji::firstShown, this, &NimboOnboardingView::setNimboDance);
    m_emojis << emoji;
    v->addWidget(emoji);

    auto *title = centredText(QStringLiteral("Meet your Nimbo"), 20, Design::Serif, T::paper());
    title->setObjectName(QStringLiteral("welcomeTitle"));
    v->addWidget(title);
    auto *paragraph = centredText(
        QStringLiteral("Say \"nimbo\" in a FloopFloop video. Nimbo hears you, figures out what you want, and does it "
                       "\u2014 builds sites, posts tweets, orders food, sends emails. Results arrive right in your "
                       "Floop chat."),
        12, Design::Default, T::muted());
    paragraph->setObjectName(QStringLiteral("welcomeParagraph"));
    v->addWidget(paragraph);

    auto *features = new QWidget;
    features->setObjectName(QStringLiteral("featureRows"));
    auto *fv = new QVBoxLayout(features);
    fv->setContentsMargins(0, 8, 0, 8);
    fv->setSpacing(8);
    fv->addWidget(featureRow(QStringLiteral("mic.fill"), QStringLiteral("Voice-triggered from FloopFloop videos")));
    fv->addWidget(featureRow(QStringLiteral("bubble.left.fill"), QStringLiteral("Status updates in your Floop inbox")));
    fv->addWidget(featureRow(QStringLiteral("bolt.fill"), QStringLiteral("Powered by Claude Code")));
    fv->addWidget(featureRow(QStringLiteral("globe"), QStringLiteral("Browser automation with your accounts")));
    v->addWidget(centred(features));

    auto *setUp = pillButton(QStringLiteral("SET UP NIMBO"), [this] {
        // A setup that ran before in this session left its step at done: this one
        // starts from a fresh step, or the ready screen would show before it begins.
        if (m_manager && !m_manager->isInstallingServer()) {
            // Left untouched while an install is under way, so its real step and progress stay on
            // view.
            m_manager->setInstallStep(NimboManager::InstallStep::Case::idle);
            m_manager->setInstallProgress(0.0);
        }
        // The screen comes first: whatever the installer reports straight away then finds the bar,
        // the rows and the log in place.
        setStep(SetupStep::installing);
        startInstall();
    });
    setUp->setObjectName(QStringLiteral("setUpButton"));
    v->addWidget(setUp);
    return screen;
}

// ---- Installing ----

QWidget *NimboOnboardingView::installRow(const InstallRow &item)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("installRow:") + item.label);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    RowParts parts;
    parts.done = NimboPalette::symbolLabel(QStringLiteral("checkmark.circle.fill"), 12, T::green());
    parts.done->setObjectName(QStringLiteral("rowDone"));
    parts.done->setFixedSize(12, 12);
    // Both markers are built and refreshInstalling shows one of them. They share a size of 12
    // pixels, so the label does not move when a row is ticked off.
    parts.pending = circle(12, Qt::transparent, paper(0.2), 1);
    parts.pending->setObjectName(QStringLiteral("rowPending"));
    parts.label = NimboPalette::label(item.label, textFont(11), T::muted());
    parts.label->setObjectName(QStringLiteral("rowLabel"));
    h->addWidget(parts.done, 0, Qt::AlignVCenter);
    h->addWidget(parts.pending, 0, Qt::AlignVCenter);
    h->addWidget(parts.label, 0, Qt::AlignVCenter);
    h->addStretch();
    m_rows << parts;
    return row;
}

// Builds the screen empty: texts, ticks and log lines are filled in by refreshInstalling, which
// showScreen reaches right after this returns.
QWidget *NimboOnboardingView::installingStep()
{
    auto *screen = new QWidget;
    screen->setObjectName(QStringLiteral("installingStep"));
    auto *v = new QVBoxLayout(screen);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(20);

    NimboDancingEmoji::Pose pose;
    pose.points = 40;
    pose.lift = 4;
    pose.angle = 8;
    pose.swingMs = 500;
    pose.topPadding = 12;
    auto *emoji = new NimboDancingEmoji(NimboEmoji::agent(), pose, m_nimboDance);
    emoji->setObjectName(QStringLiteral("installingEmoji"));
    connect(emoji, &NimboDancingEmoji::firstShown, this, &NimboOnboardingView::setNimboDance);
    m_emojis << emoji;
    v->addWidget(emoji);

    auto *progress = new QWidget;
    auto *pv = new QVBoxLayout(progress);
    pv->setContentsMargins(0, 0, 0, 0);
    pv->setSpacing(10);
    m_bar = new NimboProgressTrack(paper(0.08), T::blue(), 4);
    m_bar->setObjectName(QStringLiteral("installBar"));
    pv->addWidget(m_bar);
    m_stepLabel = NimboPalette::label({}, textFont(11), T::paper(), nullptr, Qt::AlignHCenter | Qt::AlignTop, true);
    m_stepLabel->setObjectName(QStringLiteral("installStepLabel"));
    pv->addWidget(m_stepLabel);
    m_percent = NimboPalette::label({}, textFont(9, QFont::Normal, Design::Monospaced), T::muted(), nullptr,
                                    Qt::AlignHCenter);
    m_percent->setObjectName(QStringLiteral("installPercent"));
    pv->addWidget(m_percent);
    v->addWidget(progress);

    // Parts from an earlier visit point at widgets of a discarded screen and would also shift the
    // pairing with the thresholds.
    m_rows.clear();
    auto *rows = new QWidget;
    rows->setObjectName(QStringLiteral("installRows"));
    auto *rv = new QVBoxLayout(rows);
    rv->setContentsMargins(0, 0, 0, 0);
    rv->setSpacing(8);
    for (const InstallRow &row : installRows())
        rv->addWidget(installRow(row));
    v->addWidget(rows);

    m_logBox = new QFrame;
    m_logBox->setObjectName(QStringLiteral("logBox"));
    // The rule names the frame by its object name, so the fill and radius do not spread to the
    // widgets inside it.
    m_logBox->setStyleSheet(QStringLiteral("#logBox { background: %1; border-radius: 6px; }").arg(NimboPalette::css(paper(0.02))));
    auto *lv = new QVBoxLayout(m_logBox);
    lv->setContentsMargins(8, 8, 8, 8);
    auto *logScroll = new QScrollArea;
    logScroll->setObjectName(QStringLiteral("logScroll"));
    logScroll->setWidgetResizable(true);
    logScroll->setFrameShape(QFrame::NoFrame);
    logScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    logScroll->setMaximumHeight(maxLogHeight);
    m_logScroll = logScroll;
    logScroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    logScroll->viewport()->setAutoFillBackground(false);
    darkScrollBar(logScroll);
    auto *lines = new QWidget;
    lines->setAutoFillBackground(false);
    m_logLines = new QVBoxLayout(lines);
    m_logLines->setContentsMargins(0, 0, 0, 0);
    m_logLines->setSpacing(2);
    logScroll->setWidget(lines);
    // Setting a widget on a scroll area switches its fill back on, so it is switched off a second
    // time.
    lines->setAutoFillBackground(false);
    lv->addWidget(logScroll);
    // The new box holds no lines yet. Were the old list kept, an unchanged log would compare as
    // equal and the box would stay blank.
    m_shownLog.clear();
    v->addWidget(m_logBox);
    return screen;
}

// The failure card and RETRY, under the scrolling screen: however tall the
// screen above, the failure's first lines, the file of npm's log and RETRY are
// in view, and a long message scrolls inside the card above them.
QWidget *NimboOnboardingView::failureBlock()
{
    auto *block = new QWidget(this);
    block->setObjectName(QStringLiteral("failureBlock"));
    auto *fb = new QVBoxLayout(block);
    fb->setContentsMargins(16, 8, 16, 18);
    fb->setSpacing(failureBlockSpacing);
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("failureCard"));
    card->setStyleSheet(QStringLiteral("#failureCard { background: %1; border: 0.5px solid %2; border-radius: 10px; }")
                            .arg(NimboPalette::css(NimboPalette::alpha(T::orange(), 0.06)),
                                 NimboPalette::css(NimboPalette::alpha(T::orange(), 0.15))));
    auto *cv = new QVBoxLayout(card);
    cv->setContentsMargins(12, 12, 12, 12);
    cv->setSpacing(8);
    auto *header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(NimboPalette::symbolLabel(QStringLiteral("exclamationmark.triangle.fill"), 11, T::orange()));
    header->addWidget(NimboPalette::label(QStringLiteral("Setup failed"), textFont(11, QFont::DemiBold), T::paper()));
    header->addStretch();
    cv->addLayout(header);
    // The message label, the log file block and both tips are kept as members because the block is
    // built once and refilled on each failure.
    m_failureMessage = NimboPalette::label({}, textFont(10), T::orange(), nullptr, Qt::AlignLeft | Qt::AlignTop, true);
    m_failureMessage->setObjectName(QStringLiteral("failureMessage"));
    m_failureMessage->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The whole message, never cut; a long tool output scrolls inside the card.
    auto *messageScroll = new DekCappedScroll(maxFailureMessageHeight);
    messageScroll->setObjectName(QStringLiteral("failureMessageScroll"));
    messageScroll->setWidget(m_failureMessage);
    darkScrollBar(messageScroll);
    m_failureScroll = messageScroll;
    cv->addWidget(messageScroll);

    // The file npm left its full log in: the next thing a user opens, so
    // whole (broken anywhere to fit) and ready to be selected and copied.
    m_failureLog = new QWidget;
    m_failureLog->setObjectName(QStringLiteral("failureLogBlock"));
    auto *lv = new QVBoxLayout(m_failureLog);
    lv->setContentsMargins(0, 0, 0, 0);
    lv->setSpacing(2);
    lv->addWidget(NimboPalette::label(QStringLiteral("Full log:"), textFont(9), T::muted()));
    m_failureLogFile = NimboPalette::label({}, textFont(8, QFont::Normal, Design::Monospaced), paper(0.85), nullptr,
                                           Qt::AlignLeft | Qt::AlignTop, true);
    m_failureLogFile->setObjectName(QStringLiteral("failureLogFile"));
    // Keyboard selection is allowed too, so the path can be copied without a mouse.
    m_failureLogFile->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_failureLogFile->setCursor(Qt::IBeamCursor);
    lv->addWidget(m_failureLogFile);
    cv->addWidget(m_failureLog);

    // Both tips are built here, and refreshInstalling picks by the words of the message; one, both
    // or neither may show.
    m_nodeTip = new QWidget;
    m_nodeTip->setObjectName(QStringLiteral("nodeTip"));
    auto *nv = new QVBoxLayout(m_nodeTip);
    nv->setContentsMargins(0, 0, 0, 0);
    nv->setSpacing(8);
    nv->addWidget(NimboPalette::label(
        QStringLiteral("Tip: You can install Node.js by hand from nodejs.org, then tap Retry."), textFont(9), T::muted(),
        nullptr, Qt::AlignLeft | Qt::AlignTop, true));
    auto *download = new QPushButton(QStringLiteral("NODEJS.ORG"));
    download->setObjectName(QStringLiteral("nodeDownloadButton"));
    download->setFlat(true);
    download->setCursor(Qt::PointingHandCursor);
    download->setFont(textFont(8, QFont::DemiBold, Design::Default, 1.2));
    download->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 0px;"
                                           " text-align: left; }")
                                .arg(NimboPalette::css(T::blue())));
    connect(download, &QPushButton::clicked, this, [this] {
        const QUrl url(QString::fromLatin1(nodeDownloadPage));
        if (url.isValid() && openURL)
            openURL(url);
    });
    nv->addWidget(download, 0, Qt::AlignLeft);
    cv->addWidget(m_nodeTip);
    m_claudeTip = NimboPalette::label(QStringLiteral("Tip: Make sure Node.js is installed first, then try again."),
                                      textFont(9), T::muted(), nullptr, Qt::AlignLeft | Qt::AlignTop, true);
    m_claudeTip->setObjectName(QStringLiteral("claudeTip"));
    cv->addWidget(m_claudeTip);
    fb->addWidget(card);
    // The step stays at installing, so the same screen carries on. The card disappears with the
    // next refresh that finds the install no longer failed.
    auto *retry = pillButton(QStringLiteral("RETRY"), [this] { startInstall(); });
    retry->setObjectName(QStringLiteral("retryButton"));
    fb->addWidget(retry);
    return block;
}

// Copies the manager's state into the screen. The bar, ticks and step label are set on each call,
// while the log lines are rebuilt only on a change. Moving on to the done screen has to stay the
// last action, because it discards the widgets the lines before it work on.
void NimboOnboardingView::refreshInstalling()
{
    if (!m_manager || !m_bar)
        return;
    const NimboManager::InstallStep installStep = m_manager->installStep();
    const double progress = m_manager->installProgress();

    m_bar->setValue(progress);
    m_stepLabel->setText(installStep.label());
    m_percent->setText(percentText(progress));

    const QList<InstallRow> &thresholds = installRows();
    for (int i = 0; i < m_rows.size() && i < thresholds.size(); ++i) {
        // At a progress of 0.5 the rows with 0.3 and 0.45 are ticked and the one with 0.55 is
        // pending. At exactly 0.55 it is still pending, as the threshold must be exceeded.
        const bool done = progress > thresholds[i].doneAbove;
        m_rows[i].done->setVisible(done);
        m_rows[i].pending->setVisible(!done);
        NimboPalette::setTextColor(m_rows[i].label, done ? T::paper() : T::muted());
    }

    const QStringList log = m_manager->activityLog();
    // Takes the newest entries from the end of the log. With fewer entries than the limit the
    // difference is negative, and the lower bound of 0 makes it the whole log.
    const QStringList shown = log.mid(std::max<qsizetype>(0, log.size() - shownLogLines));
    m_logBox->setVisible(!shown.isEmpty());
    // The manager's signal also arrives for changes that have nothing to do with the log;
    // comparing first spares rebuilding the lines each time.
    if (shown != m_shownLog) {
        m_shownLog = shown;
        // An item taken from a layout belongs to the caller, and deleting it does not delete its
        // widget, so both are released. The closing stretch is an item without a widget.
        while (QLayoutItem *item = m_logLines->takeAt(0)) {
            if (item->widget())
                item->widget()->deleteLater();
            delete item;
        }
        for (const QString &line : shown) {
            // At most two whole lines; a longer entry ends in an ellipsis.
            auto *l = new DekClampedText(line, textFont(8, QFont::Normal, Design::Monospaced), logLineColor(line), 2);
            l->setObjectName(QStringLiteral("logLine"));
            m_logLines->addWidget(l);
            // A layout leaves hidden widgets out when it measures, and a new label starts hidden.
            // Shown here, the lines count in the size hint that sets the box's height below.
            l->show();
        }
        // Takes up spare height so the lines stay together at the top. It is cleared with them on
        // the next rebuild.
        m_logLines->addStretch();
        // As tall as its lines, up to the box's limit; beyond that it scrolls.
        m_logScroll->setFixedHeight(std::min(maxLogHeight, m_logLines->parentWidget()->sizeHint().height()));
    }

    const bool failed = installStep.kind() == NimboManager::InstallStep::Case::failed;
    m_failureBlock->setVisible(failed);
    if (failed) {
        const QString message = installStep.message();
        // npm's line naming its log moves under the message, the file whole.
        const NimboNpmLog npmLog = NimboNpmLog::find(message);
        QString shown = message;
        // With a log file found, the message is shown without the line that names it. Blanks and
        // line breaks left at its end are cut, or the card would show an empty gap above the file.
        if (!npmLog.path.isEmpty()) {
            shown = npmLog.rest;
            while (!shown.isEmpty() && shown.back().isSpace())
                shown.chop(1);
        }
        m_failureLogFile->setText(npmLog.path);
        // Set on each failure, so a retry that fails without naming a file hides the one from the
        // attempt before.
        m_failureLog->setVisible(!npmLog.path.isEmpty());
        // Compared first, so the measuring below runs only when the text has really changed.
        if (m_failureMessage->text() != shown) {
            m_failureMessage->setText(shown);
            // The label lies inside the box's scroll area, whose layout item
            // keeps the height measured for the old text: measured again.
            if (m_failureScroll)
                m_failureScroll->updateGeometry();
        }
        // Under the bar the message's first line only, ending in an ellipsis: the
        // card below holds all of it.
        const QString first = message.section(QLatin1Char('\n'), 0, 0);
        // At least 1, so a label without a width still gives a usable limit. "npm failed" followed
        // by a second line becomes "npm failed…" even where it fits, which shows that more
        // follows; a single line gets an ellipsis only when it is too wide.
        const int width = std::max(1, m_stepLabel->width());
        m_stepLabel->setText(m_stepLabel->fontMetrics().elidedText(
            first.size() < message.size() ? first + QChar(0x2026) : first, Qt::ElideRight, width));
        // With wrapping on, the shortened text could still break over two lines. The other branch
        // turns it back on, as a retry shows step labels here again.
        m_stepLabel->setWordWrap(false);
        // Upper and lower case are treated alike and parts of words count, so "node_modules"
        // brings up the tip as well. A message such as "Claude CLI needs Node" shows both tips.
        // The full message is searched, including a log line taken out of the card.
        m_nodeTip->setVisible(message.toLower().contains(QStringLiteral("node")));
        m_claudeTip->setVisible(message.toLower().contains(QStringLiteral("claude")));
    } else {
        m_stepLabel->setWordWrap(true);
    }

    // The pipeline is done while this screen is up: move on to the done screen.
    if (installStep.kind() == NimboManager::InstallStep::Case::done)
        setStep(SetupStep::done);
}

// ---- Done ----

QFrame *NimboOnboardingView::cardBg()
{
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("statusCard"));
    // Bound to the object name, so the border is drawn around the card and not around each label
    // in it.
    card->setStyleSheet(QStringLiteral("#statusCard { background: %1; border: 0.5px solid %2; border-radius: 12px; }")
                            .arg(NimboPalette::css(paper(0.03)), NimboPalette::css(paper(0.08))));
    return card;
}

int NimboOnboardingView::statusLabelColumn()
{
    // 80 points, or more where this platform's font sets a label wider, so no label is cut.
    const QFontMetrics metrics(textFont(10, QFont::DemiBold, Design::Default, 1));
    int width = 80;
    // These repeat the labels doneStep passes to statusRow; a new or renamed row belongs here too.
    // The 2 is slack: a widest label of 90 gives a column of 92, while one of 70 leaves it at 80.
    for (const char *label : {"Server", "Chrome", "Account", "Notifications"})
        width = std::max(width, metrics.horizontalAdvance(QString::fromLatin1(label)) + 2);
    return width;
}

// Builds one line of the summary card. A caller that wants to recolour the dot later passes dotOut
// to receive it; the others leave it out.
QWidget *NimboOnboardingView::statusRow(const QString &label, const QString &value, bool ok, QLabel **dotOut)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("statusRow:") + label);
    auto *h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    auto *dot = circle(6, ok ? T::green() : T::orange());
    dot->setObjectName(QStringLiteral("statusDot"));
    // The state is kept on the dot as a property, so refreshDone can tell what is shown without
    // reading the colour back from the style.
    dot->setProperty("ok", ok);
    h->addWidget(dot, 0, Qt::AlignVCenter);
    auto *name = NimboPalette::label(label, textFont(10, QFont::DemiBold, Design::Default, 1), paper(0.5));
    name->setObjectName(QStringLiteral("statusLabel"));
    name->setFixedWidth(statusLabelColumn());
    h->addWidget(name, 0, Qt::AlignVCenter);
    auto *valueLabel = NimboPalette::label(value, textFont(10), T::paper());
    valueLabel->setObjectName(QStringLiteral("statusValue"));
    h->addWidget(valueLabel, 0, Qt::AlignVCenter);
    if (dotOut)
        *dotOut = dot;
    return row;
}

QWidget *NimboOnboardingView::doneStep()
{
    auto *screen = new QWidget;
    screen->setObjectName(QStringLiteral("doneStep"));
    auto *v = new QVBoxLayout(screen);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(16);
    auto *topSpace = new QWidget;
    topSpace->setFixedHeight(20);
    v->addWidget(topSpace);
    auto *emoji = NimboPalette::label(NimboEmoji::agent(), textFont(48), T::paper(), nullptr, Qt::AlignCenter);
    emoji->setObjectName(QStringLiteral("doneEmoji"));
    v->addWidget(emoji);
    auto *title = centredText(QStringLiteral("Nimbo is ready"), 20, Design::Serif, T::paper());
    title->setObjectName(QStringLiteral("doneTitle"));
    v->addWidget(title);
    v->addWidget(centredText(QStringLiteral("Record a FloopFloop video and say \"Nimbo\" followed by what you want. "
                                            "Results will appear in your Floop chat."),
                             11, Design::Default, T::muted()));

    auto *card = cardBg();
    auto *cv = new QVBoxLayout(card);
    cv->setContentsMargins(14, 14, 14, 14);
    cv->setSpacing(6);
    // The Chrome dot starts as not ok, in orange. The refresh that showScreen runs right after
    // building looks for the browser and turns it green before the fade begins, so no wrong colour
    // flashes up.
    QLabel *chromeDot = nullptr;
    cv->addWidget(statusRow(QStringLiteral("Server"), QStringLiteral("Running"), true));
    cv->addWidget(statusRow(QStringLiteral("Chrome"), QStringLiteral("Connected"), false, &chromeDot));
    cv->addWidget(statusRow(QStringLiteral("Account"), QStringLiteral("@") + m_floopUsername, true));
    cv->addWidget(statusRow(QStringLiteral("Notifications"), QStringLiteral("Floop Chat"), true));
    m_chromeDot = chromeDot;
    v->addWidget(centred(card));
    return screen;
}

void NimboOnboardingView::refreshDone()
{
    // The dot exists only once the done screen has been built.
    if (!m_chromeDot)
        return;
    // The browser may have arrived since the last look.
    const bool ok = QFileInfo::exists(NimboManager::chromiumBinary());
    // The file is looked up on each change of the manager, but the style is set again only when
    // the answer differs from the one on view.
    if (m_chromeDot->property("ok").toBool() == ok)
        return;
    m_chromeDot->setProperty("ok", ok);
    // The new style replaces the old one entirely, so the radius is written again: 3px, half the
    // dot's side of 6.
    m_chromeDot->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;")
                                   .arg(NimboPalette::css(ok ? T::green() : T::orange())));
}
