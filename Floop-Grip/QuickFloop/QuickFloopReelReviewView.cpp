/*
 * Plays the recorded clip in a loop on a card where the user picks a privacy value and then posts,
 * retakes, downloads or cancels. The segment buttons write their value to m_privacy, and POST
 * passes whatever is there to the callback. Playback follows visibility: showing the card starts
 * the player and its repeat, hiding it pauses and drops the repeat, and the destructor stops the
 * player. RETAKE, POST and CANCEL pause the clip before calling out, while a download is handled
 * here and leaves the card as it is.
 */
#include "QuickFloopReelReviewView.h"

#include "FileManager.h"
#include "Log.h"
#include "MediaModule.h"
#include "Paths.h"
#include "ReelStyle.h"
#include "ReelVideoPlayerView.h"

#include <QButtonGroup>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {
constexpr int kClipWidth = 252;
constexpr int kClipHeight = 448;

// The id selectors must match the object names passed to addSegment; they round just the outer
// corners, so the two buttons read as one control.
QString segmentStyle()
{
    return QStringLiteral(
        "QPushButton { color: rgba(255,255,255,190); background: rgba(255,255,255,20); border: none;"
        " padding: 5px 0; }"
        "QPushButton:checked { color: black; background: rgba(255,255,255,230); }"
        "QPushButton#privacyPublic { border-top-left-radius: 7px; border-bottom-left-radius: 7px; }"
        "QPushButton#privacyUnlisted { border-top-right-radius: 7px; border-bottom-right-radius: 7px; }");
}
} // namespace

QuickFloopReelReviewView::QuickFloopReelReviewView(const QString &videoURL,
                                                   std::function<void(const QString &)> onPost,
                                                   std::function<void()> onRetake, std::function<void()> onCancel,
                                                   QWidget *parent)
    : HudCard(parent, 28), m_videoURL(videoURL), m_onPost(std::move(onPost)), m_onRetake(std::move(onRetake)),
      m_onCancel(std::move(onCancel))
{
    // Held as a replaceable function; downloadCropped() skips the reveal when it is empty.
    revealInFileManager = [](const QString &path) { FileManager::revealFile(path); };

    // Matches QuickFloopReelHUD::reviewSize, the size the panel takes for this step.
    setFixedSize(340, 700);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);
    layout->setAlignment(Qt::AlignCenter);

    layout->addWidget(label(QStringLiteral("QUICK FLOOP · PREVIEW"), hudFont(9, QFont::DemiBold, 3.0), 0.55, this));

    m_playerView = new ReelVideoPlayerView(this);
    // Without a media module m_player stays unset, and showing, pausing and destroying the view
    // then skip playback while the buttons still work.
    if (MediaModule *media = MediaModule::get()) {
        // The frame callback holds a guarded pointer, so a picture that arrives after the player
        // view is gone is dropped.
        QPointer<ReelVideoPlayerView> view = m_playerView;
        m_player = media->makeMoviePlayer(videoURL, this, [view](const QImage &picture) {
            if (view)
                view->showFrame(picture);
        });
    }
    m_playerView->setObjectName(QStringLiteral("clip"));
    m_playerView->setFixedSize(kClipWidth, kClipHeight);
    m_playerView->setCornerRadius(16);
    layout->addWidget(m_playerView, 0, Qt::AlignHCenter);

    // Laid over the clip, so the card keeps its size when a note appears.
    m_status = label(QString(), hudFont(9, QFont::DemiBold, 1.6), 1.0, m_playerView);
    m_status->setObjectName(QStringLiteral("postStatus"));
    m_status->setWordWrap(true);
    m_status->setStyleSheet(QStringLiteral("color: white; background: rgba(0,0,0,170); border-radius: 8px;"
                                           " padding: 8px;"));
    m_status->hide();

    // The privacy picker: two segments, one always chosen.
    auto *picker = new QWidget(this);
    picker->setObjectName(QStringLiteral("privacyPicker"));
    picker->setAccessibleName(QStringLiteral("Privacy"));
    picker->setFixedWidth(kClipWidth);
    auto *segments = new QHBoxLayout(picker);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(1);
    auto *group = new QButtonGroup(picker);
    // Checking one segment unchecks the other, and clicking the chosen one cannot leave none
    // chosen.
    group->setExclusive(true);
    m_privacyGroup = group;
    // The value serves three purposes: it decides the initial check, it is stored as a property
    // for choosePrivacy() to match, and it is what the toggle writes to m_privacy.
    const auto addSegment = [&](const QString &text, const QString &value, const QString &name) {
        auto *b = new QPushButton(text, picker);
        b->setObjectName(name);
        b->setCheckable(true);
        // Set before the toggle is connected, so this mirrors m_privacy without writing it back.
        b->setChecked(value == m_privacy);
        b->setProperty("privacy", value);
        // Keeps a click on a segment from moving keyboard focus to it.
        b->setFocusPolicy(Qt::NoFocus);
        b->setFont(hudFont(11, QFont::Medium));
        b->setStyleSheet(segmentStyle());
        ReelStyle::pointerOnHover(b);
        group->addButton(b);
        segments->addWidget(b);
        // A change of choice toggles both buttons, one off and one on; only the one switched on
        // may write its value.
        connect(b, &QPushButton::toggled, this, [this, value](bool on) {
            if (on)
                setPrivacy(value);
        });
    };
    addSegment(QStringLiteral("Public"), QStringLiteral("public"), QStringLiteral("privacyPublic"));
    addSegment(QStringLiteral("Unlisted"), QStringLiteral("unlisted"), QStringLiteral("privacyUnlisted"));
    layout->addWidget(picker, 0, Qt::AlignHCenter);

    // RETAKE and POST.
    auto *row = new QWidget(this);
    auto *buttons = new QHBoxLayout(row);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(10);
    auto *retake = textButton(QStringLiteral("RETAKE"), hudFont(9, QFont::DemiBold, 2.0),
                              QStringLiteral("QPushButton { color: rgba(255,255,255,191); background: transparent;"
                                             " border: 1px solid rgba(255,255,255,56); border-radius: 21px; }"),
                              row);
    retake->setObjectName(QStringLiteral("retakeButton"));
    retake->setFixedSize(118, 42);
    auto *post = textButton(QStringLiteral("POST"), hudFont(9, QFont::Bold, 2.0),
                            QStringLiteral("QPushButton { color: black; background: white; border: none;"
                                           " border-radius: 21px; }"),
                            row);
    post->setObjectName(QStringLiteral("postButton"));
    post->setFixedSize(118, 42);
    buttons->addWidget(retake);
    buttons->addWidget(post);
    layout->addWidget(row, 0, Qt::AlignHCenter);

    const QString captionButton = QStringLiteral("QPushButton { color: rgba(255,255,255,%1); background: transparent;"
                                                 " border: none; }");
    auto *download = textButton(QStringLiteral("DOWNLOAD 9:16"), hudFont(8, QFont::DemiBold, 1.6),
                                captionButton.arg(140), this);
    download->setObjectName(QStringLiteral("downloadButton"));
    layout->addWidget(download, 0, Qt::AlignHCenter);
    auto *cancel = textButton(QStringLiteral("CANCEL · ESC"), hudFont(8, QFont::DemiBold, 2.0),
                              captionButton.arg(115), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    layout->addWidget(cancel, 0, Qt::AlignHCenter);

    // Paused first, because the callback can move the panel on to another step.
    connect(retake, &QPushButton::clicked, this, [this] {
        pause();
        if (m_onRetake)
            m_onRetake();
    });
    connect(post, &QPushButton::clicked, this, [this] {
        pause();
        // The privacy is read at the moment of the click, so the last segment chosen counts.
        if (m_onPost)
            m_onPost(m_privacy);
    });
    connect(download, &QPushButton::clicked, this, [this] { downloadCropped(); });
    connect(cancel, &QPushButton::clicked, this, [this] {
        pause();
        if (m_onCancel)
            m_onCancel();
    });
}

QuickFloopReelReviewView::~QuickFloopReelReviewView()
{
    // The repeat connection goes before the player is stopped, so it cannot react to a player that
    // is shutting down.
    disconnect(m_loopObserver);
    if (m_player)
        MediaModule::get()->stop(m_player);
}

// An empty text hides the note. Otherwise the note is placed by hand, since it lies over the clip
// and belongs to no layout.
void QuickFloopReelReviewView::setStatus(const QString &text)
{
    m_status->setText(text);
    m_status->setVisible(!text.isEmpty());
    if (text.isEmpty())
        return;
    const int margin = 12;
    const int width = kClipWidth - 2 * margin;
    // Takes the larger of the wrapped height and the size hint. With a width of 252 - 24 = 228 and
    // a height of 40, the note's top is at 448 - 12 - 40 = 396, leaving 12 pixels below it.
    const int height = qMax(m_status->heightForWidth(width), m_status->sizeHint().height());
    m_status->setGeometry(margin, kClipHeight - margin - height, width, height);
    m_status->raise();
}

QString QuickFloopReelReviewView::status() const
{
    return m_status->text();
}

// Stores the value without touching the buttons; use choosePrivacy() when the picker has to show
// it as well.
void QuickFloopReelReviewView::setPrivacy(const QString &privacy)
{
    m_privacy = privacy;
}

// A value that no segment carries changes nothing, and the current choice stays.
void QuickFloopReelReviewView::choosePrivacy(const QString &privacy)
{
    for (QAbstractButton *segment : m_privacyGroup->buttons())
        if (segment->property("privacy").toString() == privacy)
            segment->setChecked(true); // its toggle sets m_privacy
}

void QuickFloopReelReviewView::showEvent(QShowEvent *event)
{
    HudCard::showEvent(event);
    // Without a player there is nothing to repeat or play.
    if (!m_player)
        return;
    // Connected once per showing; hideEvent() clears it, so showing the card again makes a fresh
    // connection instead of adding a second one.
    if (!m_loopObserver)
        m_loopObserver = MediaModule::get()->repeatAtEnd(m_player, this);
    MediaModule::get()->play(m_player);
}

void QuickFloopReelReviewView::hideEvent(QHideEvent *event)
{
    HudCard::hideEvent(event);
    pause();
    if (m_loopObserver) {
        disconnect(m_loopObserver);
        // Reset to an empty connection, which is what showEvent() tests for.
        m_loopObserver = {};
    }
}

// Does nothing without a player, so the button handlers and hideEvent() call it without checking;
// a click that also hides the card pauses twice.
void QuickFloopReelReviewView::pause()
{
    if (m_player)
        MediaModule::get()->pause(m_player);
}

// Copies the file at m_videoURL to the desktop as it stands and returns the new path. On failure
// it writes a log line and returns nothing, and the card shows no note.
std::optional<QString> QuickFloopReelReviewView::downloadCropped()
{
    const QString desktop = Paths::home() + QStringLiteral("/Desktop");
    // The name carries the time in whole seconds, such as floop-1700000000.mov, so a second
    // download within the same second meets an existing file and is refused, not overwritten.
    const QString destination = desktop + QStringLiteral("/floop-")
                                + QString::number(QDateTime::currentSecsSinceEpoch()) + QStringLiteral(".mov");
    // The result is not checked here; if the folder cannot be made, the copy below fails and
    // supplies the reason.
    QDir().mkpath(desktop);
    QFile source(m_videoURL);
    QString failure;
    if (QFile::exists(destination))
        failure = QStringLiteral("The file \"%1\" already exists.").arg(QFileInfo(destination).fileName());
    else if (!source.copy(destination))
        failure = source.errorString();
    if (!failure.isEmpty()) {
        Log::line(QStringLiteral("QuickFloop"), QStringLiteral("Download failed: ") + failure);
        return std::nullopt;
    }
    // Reached only after a successful copy, so the file manager is pointed at a file that was
    // written.
    if (revealInFileManager)
        revealInFileManager(destination);
    return destination;
}
