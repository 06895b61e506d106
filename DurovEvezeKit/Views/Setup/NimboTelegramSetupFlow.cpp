/*
 * Builds a fixed column of instructions, two input fields, status rows and two buttons, then
 * switches those parts on and off as the owner dictates. Data leaves through signals for edits,
 * link clicks and button presses, and comes back through setState, which carries the complete
 * picture in one go. The view decides nothing itself: a typed character reaches the connect
 * button's enabled state only after the owner has passed it back in. The constructor finishes by
 * applying a default State, so the widgets that setState touches must all exist by then.
 */
#include "NimboTelegramSetupFlow.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekLook.h"
#include "DekSpinner.h"
#include "DekSymbol.h"
#include "NimboHubCards.h"
#include "QrCode.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {
using C = NimboHubCards;
// Word wrap lets a long hint use the height of the column instead of asking for the width of its
// whole text on one line.
QLabel *wrapped(const QString &text, const QFont &font, const QColor &color)
{
    auto *l = DekLook::label(text, font, color);
    l->setWordWrap(true);
    return l;
}

// The code drawn with hard module edges at 70 by 70, corners rounded.
QLabel *qrLabel(const QUrl &link)
{
    // The fully encoded form keeps the scanned address in plain ASCII, with anything else
    // percent-encoded.
    const QImage code = QrCode::image(link.toString(QUrl::FullyEncoded));
    // No picture means no label. stepBlock checks for this null and leaves the step with its text
    // and button.
    if (code.isNull())
        return nullptr;
    constexpr int side = 70;
    // The pixmap holds 140 by 140 real pixels, but a ratio of 2 lets the painting below work in 70
    // by 70 units. The code stays sharp on dense screens without changing its size in the layout.
    QPixmap pixmap(side * 2, side * 2);
    pixmap.setDevicePixelRatio(2);
    // A new pixmap starts with undefined contents, and the clip leaves the four corners unpainted,
    // so they have to be cleared first.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, side, side), 6, 6);
    p.setClipPath(clip);
    // Smoothing would blend neighbouring modules into grey while the small code image is stretched
    // to 70 units.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(QRectF(0, 0, side, side), code);
    // Painting must be finished before the label is given the pixmap.
    p.end();
    auto *label = new QLabel;
    label->setPixmap(pixmap);
    label->setFixedSize(side, side);
    return label;
}
} // namespace

// The host comes from deepLinkHost, which the text of step 2 also uses, so a change of host
// reaches the buttons, the QR codes and the instructions together.
QUrl NimboTelegramSetupFlow::botFatherLink()
{
    return QUrl(QStringLiteral("https://") + QLatin1String(deepLinkHost) + QStringLiteral("/BotFather"));
}

QUrl NimboTelegramSetupFlow::userInfoBotLink()
{
    return QUrl(QStringLiteral("https://") + QLatin1String(deepLinkHost) + QStringLiteral("/userinfobot"));
}

NimboTelegramSetupFlow::NimboTelegramSetupFlow(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("telegramSetupFlow"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    column->addWidget(stepBlock(QStringLiteral("STEP 1"), QStringLiteral("Create a Telegram bot"),
                                QStringLiteral("Open @BotFather on Telegram, send /newbot, follow the steps, then copy "
                                               "the token it gives you."),
                                QStringLiteral("openBotFatherButton"), QStringLiteral("Open @BotFather \u2192"),
                                botFatherLink()));
    m_token = field(QStringLiteral("telegramTokenField"), QStringLiteral("Paste bot token here"));
    // The bot token is a secret: readable while it is being typed, masked otherwise.
    m_token->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    // textEdited fires for the user's typing but not for setText, so a value written by setState
    // is not sent back to the owner as a new edit.
    connect(m_token, &QLineEdit::textEdited, this, &NimboTelegramSetupFlow::tokenEdited);
    column->addWidget(m_token);

    // Step 2 has no link of its own.
    auto *step2 = new QWidget;
    auto *step2Column = new QVBoxLayout(step2);
    step2Column->setContentsMargins(0, 0, 0, 0);
    step2Column->setSpacing(6);
    step2Column->addWidget(DekLook::label(QStringLiteral("STEP 2"),
                                          DekLook::font(8, QFont::Bold, DekLook::Design::standard, 1.5), C::blue()));
    step2Column->addWidget(DekLook::label(QStringLiteral("Start your bot"), DekLook::font(11, QFont::Medium), C::paper()));
    step2Column->addWidget(wrapped(QStringLiteral("In BotFather's response you'll see a link to your bot (")
                                       + QLatin1String(deepLinkHost)
                                       + QStringLiteral("/YourBot). Tap it and press START to open the chat."),
                                   DekLook::font(9, QFont::Normal), C::muted()));
    step2Column->addWidget(wrapped(QStringLiteral("THIS IS IMPORTANT \u2014 you must start your bot before connecting."),
                                   DekLook::font(9, QFont::DemiBold), C::orange()));
    column->addWidget(step2);

    column->addWidget(stepBlock(QStringLiteral("STEP 3"), QStringLiteral("Get your Chat ID"),
                                QStringLiteral("Open @userinfobot on Telegram \u2014 it instantly replies with your "
                                               "numeric ID."),
                                QStringLiteral("openUserInfoBotButton"), QStringLiteral("Open @userinfobot \u2192"),
                                userInfoBotLink()));
    m_chatId = field(QStringLiteral("telegramChatIdField"), QStringLiteral("Paste chat ID here"));
    connect(m_chatId, &QLineEdit::textEdited, this, &NimboTelegramSetupFlow::chatIdEdited);
    column->addWidget(m_chatId);

    m_failure = new QWidget;
    m_failure->setObjectName(QStringLiteral("telegramFailure"));
    auto *failure = new QHBoxLayout(m_failure);
    failure->setContentsMargins(0, 0, 0, 0);
    failure->setSpacing(5);
    failure->addWidget(new DekSymbol(QStringLiteral("exclamationmark.triangle.fill"), 9, C::orange()));
    // The stretch of 1 gives the message the width left beside the icon, which is the room it
    // wraps in.
    failure->addWidget(wrapped(QStringLiteral("Connection failed. Make sure you tapped START on your bot and both "
                                              "values are correct."),
                               DekLook::font(9, QFont::Normal), C::orange()),
                       1);
    column->addWidget(m_failure);

    // A stretch on both sides keeps the spinner and its word centred.
    m_testing = new QWidget;
    m_testing->setObjectName(QStringLiteral("telegramTesting"));
    auto *testing = new QHBoxLayout(m_testing);
    testing->setContentsMargins(0, 0, 0, 0);
    testing->addStretch(1);
    testing->addWidget(new DekSpinner(14, C::blue()));
    testing->addWidget(DekLook::label(QStringLiteral("Testing..."), DekLook::font(10, QFont::Normal), C::muted()));
    testing->addStretch(1);
    column->addWidget(m_testing);

    m_success = new QWidget;
    m_success->setObjectName(QStringLiteral("telegramConnected"));
    auto *success = new QHBoxLayout(m_success);
    success->setContentsMargins(0, 0, 0, 0);
    success->setSpacing(6);
    success->addWidget(new DekSymbol(QStringLiteral("checkmark.circle.fill"), 14, C::green()));
    success->addWidget(DekLook::label(QStringLiteral("Connected! Check your Telegram."), DekLook::font(11, QFont::Normal),
                                      C::paper()));
    success->addStretch(1);
    column->addWidget(m_success);

    m_done = new DekButton;
    m_done->setObjectName(QStringLiteral("telegramDoneButton"));
    m_done->setBoxStyle({DekLook::alpha(C::blue(), 0.05), DekLook::alpha(C::blue(), 0.15), 0.5, 8});
    m_done->row()->setContentsMargins(0, 8, 0, 8);
    m_done->row()->addStretch(1);
    m_done->row()->addWidget(DekLook::label(QStringLiteral("Done"), DekLook::font(10, QFont::Medium), C::blue()));
    m_done->row()->addStretch(1);
    connect(m_done, &QAbstractButton::clicked, this, &NimboTelegramSetupFlow::doneRequested);
    column->addWidget(m_done);

    // No box style is set here because the colour depends on whether both values are filled in;
    // setState supplies it.
    m_connect = new DekButton;
    m_connect->setObjectName(QStringLiteral("connectTelegramButton"));
    m_connect->row()->setContentsMargins(0, 10, 0, 10);
    m_connect->row()->addStretch(1);
    m_connect->row()->addWidget(
        DekLook::label(QStringLiteral("Connect Telegram"), DekLook::font(11, QFont::DemiBold), Qt::white));
    m_connect->row()->addStretch(1);
    connect(m_connect, &QAbstractButton::clicked, this, &NimboTelegramSetupFlow::connectRequested);
    column->addWidget(m_connect);

    // The default State has empty values and no flags set, so the guide opens with the failure,
    // testing, success and Done parts hidden, and with the connect button visible but faded and
    // disabled.
    setState({});
}

// Texts and the link button go in a stretching left column, the QR code of the same link at its
// right. The button name doubles as the base for the code's object name, for example
// openBotFatherButton and openBotFatherButtonQrCode.
QWidget *NimboTelegramSetupFlow::stepBlock(const QString &step, const QString &title, const QString &hint,
                                           const QString &buttonName, const QString &buttonText, const QUrl &link)
{
    auto *block = new QWidget;
    auto *row = new QHBoxLayout(block);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    texts->addWidget(DekLook::label(step, DekLook::font(8, QFont::Bold, DekLook::Design::standard, 1.5), C::blue()));
    texts->addWidget(DekLook::label(title, DekLook::font(11, QFont::Medium), C::paper()));
    texts->addWidget(wrapped(hint, DekLook::font(9, QFont::Normal), C::muted()));
    auto *open = new DekButton;
    open->setObjectName(buttonName);
    open->row()->addWidget(DekLook::label(buttonText, DekLook::font(9, QFont::Medium), C::blue()));
    // The link is captured by value because the parameter refers to the caller's temporary, which
    // is gone by the time of a click. Opening the page is left to whoever listens to
    // linkRequested.
    connect(open, &QAbstractButton::clicked, this, [this, link] { emit linkRequested(link); });
    texts->addWidget(open, 0, Qt::AlignLeft);
    row->addLayout(texts, 1);
    if (QLabel *qr = qrLabel(link)) {
        qr->setObjectName(buttonName + QStringLiteral("QrCode"));
        row->addWidget(qr, 0, Qt::AlignTop);
    }
    return block;
}

QLineEdit *NimboTelegramSetupFlow::field(const QString &name, const QString &placeholder)
{
    auto *edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setPlaceholderText(placeholder);
    edit->setFont(DekLook::font(11, QFont::Normal));
    edit->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid rgba(244, 241, 234, 38); border-radius: 6px; "
                                       "padding: 4px 6px; background: rgba(244, 241, 234, 10); color: #f4f1ea; }"));
    return edit;
}

// Expects every member of the state to be filled in: a flag or value left at its default hides its
// part or empties its field.
void NimboTelegramSetupFlow::setState(const State &s)
{
    // setText moves the cursor to the end and drops the undo history. When the owner echoes an
    // edit made in the middle of the token, the texts are equal and the cursor stays where the
    // user is typing.
    if (m_token->text() != s.token)
        m_token->setText(s.token);
    if (m_chatId->text() != s.chatId)
        m_chatId->setText(s.chatId);
    // The flags are applied as they come, without being weighed against each other. An owner that
    // starts a new test has to clear failed itself, or the warning stays above the spinner.
    m_failure->setVisible(s.failed);
    m_testing->setVisible(s.testing);
    m_success->setVisible(s.connected);
    m_done->setVisible(s.connected);
    // Hiding the button during a test prevents a second request. After a failure it is visible
    // again and serves as the retry, while after success Done takes its place.
    m_connect->setVisible(!s.testing && !s.connected);
    // Judged from the state rather than the fields, so the owner must answer each edit with
    // setState for the button to follow the typing.
    const bool filled = !s.token.isEmpty() && !s.chatId.isEmpty();
    m_connect->setEnabled(filled);
    m_connect->setBoxStyle({filled ? C::blue() : DekLook::alpha(C::blue(), 0.3), Qt::transparent, 0, 10});
}
