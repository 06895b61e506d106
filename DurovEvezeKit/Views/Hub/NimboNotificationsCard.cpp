/*
 * Builds every row of the card once in the constructor and afterwards only shows, hides or
 * recolours the parts. refresh() derives what is visible from two sources: the State, which
 * setState() replaces as a whole, and the manager's configuration, read again on each change it
 * signals. Clicks do not touch the State here. The test, setup and start-over buttons emit signals
 * for the host to answer, while disconnecting goes straight to the manager, and the card follows
 * when either one reports back.
 */
#include "NimboNotificationsCard.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekLook.h"
#include "DekSymbol.h"
#include "NimboHubCards.h"
#include "NimboManager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace {
using C = NimboHubCards;

DekBox *statusDot(const QColor &color)
{
    auto *d = new DekBox({color, Qt::transparent, 0, 0, DekBox::Shape::circle});
    d->setFixedSize(5, 5);
    return d;
}

DekButton *smallButton(const QString &name, const QString &text, const QColor &color)
{
    auto *b = new DekButton;
    b->setObjectName(name);
    b->row()->addWidget(DekLook::label(text, DekLook::font(7, QFont::DemiBold, DekLook::Design::standard, 0.8), color));
    return b;
}
} // namespace

NimboNotificationsCard::NimboNotificationsCard(NimboManager *manager, const QString &floopUsername,
                                               QWidget *setupFlow, const State &state, QWidget *parent)
    : QWidget(parent), m_manager(manager), m_state(state)
{
    setObjectName(QStringLiteral("notificationsCardFrame"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *frame = new DekBox({C::card(), Qt::transparent, 0, 16});
    outer->addWidget(frame);
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);
    column->addWidget(C::sectionLabel(QStringLiteral("NOTIFICATIONS")));

    auto *chat = new QHBoxLayout;
    chat->setSpacing(8);
    chat->addWidget(statusDot(C::green()));
    chat->addWidget(DekLook::label(QStringLiteral("Floop Chat"), DekLook::font(10, QFont::Medium), C::paper()));
    auto *account = DekLook::label(QStringLiteral("@") + floopUsername,
                                   DekLook::font(9, QFont::Normal), C::muted());
    account->setObjectName(QStringLiteral("floopChatAccount"));
    chat->addWidget(account);
    chat->addStretch(1);
    // The button and the check mark below both sit in this row, and refresh() shows just one of
    // them.
    m_chatTest = smallButton(QStringLiteral("floopChatTestButton"), QStringLiteral("TEST"), C::blue());
    connect(m_chatTest, &QAbstractButton::clicked, this, &NimboNotificationsCard::sendFloopChatTest);
    chat->addWidget(m_chatTest);
    m_chatSent = new DekSymbol(QStringLiteral("checkmark"), 8, C::green());
    m_chatSent->setObjectName(QStringLiteral("floopChatTestSent"));
    chat->addWidget(m_chatSent);
    column->addLayout(chat);

    auto *telegram = new QHBoxLayout;
    telegram->setSpacing(8);
    m_telegramDot = statusDot(C::orange());
    telegram->addWidget(m_telegramDot);
    telegram->addWidget(DekLook::label(QStringLiteral("Telegram"), DekLook::font(10, QFont::Medium), C::paper()));
    m_telegramStatus = DekLook::label(QString(), DekLook::font(8, QFont::Normal), C::muted());
    m_telegramStatus->setObjectName(QStringLiteral("telegramStatus"));
    telegram->addWidget(m_telegramStatus);
    telegram->addStretch(1);
    m_disconnect = smallButton(QStringLiteral("telegramDisconnectButton"), QStringLiteral("DISCONNECT"), C::orange());
    connect(m_disconnect, &QAbstractButton::clicked, this, [this] {
        // The manager is held by a weak pointer, so a click after it has been deleted does
        // nothing.
        if (m_manager)
            m_manager->disconnectTelegram();
    });
    telegram->addWidget(m_disconnect);
    m_setup = smallButton(QStringLiteral("telegramSetupButton"), QStringLiteral("SETUP"), C::blue());
    connect(m_setup, &QAbstractButton::clicked, this, &NimboNotificationsCard::telegramSetupRequested);
    telegram->addWidget(m_setup);
    column->addLayout(telegram);

    m_divider = new DekBox({DekLook::alpha(C::paper(), 0.06), Qt::transparent, 0, 0, DekBox::Shape::rectangle});
    m_divider->setFixedHeight(1);
    column->addWidget(m_divider);
    // An empty widget stands in for a missing guide, so refresh() can toggle m_flow without a null
    // check. Adding the guide to the layout makes this card its parent, and it is then deleted
    // along with the card.
    m_flow = setupFlow ? setupFlow : new QWidget;
    column->addWidget(m_flow);
    m_startOver = new DekButton;
    m_startOver->setObjectName(QStringLiteral("telegramStartOverButton"));
    m_startOver->row()->addWidget(DekLook::label(QStringLiteral("Start over"), DekLook::font(8, QFont::Normal),
                                                 DekLook::alpha(C::muted(), 0.5)));
    connect(m_startOver, &QAbstractButton::clicked, this, &NimboNotificationsCard::telegramStartOverRequested);
    column->addWidget(m_startOver, 0, Qt::AlignLeft);

    if (manager)
        connect(manager, &NimboManager::changed, this, &NimboNotificationsCard::refresh);
    // Sets the starting visibility. It has to come last, because refresh() uses the member widgets
    // created above without checking them for null.
    refresh();
}

void NimboNotificationsCard::sendFloopChatTest()
{
    // The check mark does not appear from here; it waits for a setState() with floopChatTestSent
    // set.
    emit floopChatTestRequested();
}

void NimboNotificationsCard::setState(const State &state)
{
    m_state = state;
    refresh();
}

void NimboNotificationsCard::refresh()
{
    NimboManager *m = m_manager;
    // Without a manager there is no configuration to read, so the parts keep whatever look they
    // had.
    if (!m)
        return;
    const State &s = m_state;
    m_chatTest->setVisible(!s.floopChatTestSent);
    m_chatSent->setVisible(s.floopChatTestSent);

    // An unset token and an empty one both count as not connected. A token gives the green dot,
    // the status text and DISCONNECT; no token gives the orange dot and SETUP.
    const QString token = m->config().telegramBotToken.value_or(QString());
    const bool connected = !token.isEmpty();
    m_telegramDot->setBoxStyle({connected ? C::green() : C::orange(), Qt::transparent, 0, 0, DekBox::Shape::circle});
    m_telegramStatus->setVisible(connected);
    // The bot's name can be unknown although a token is stored, and the text then reads
    // "connected"; a bot named "abc" shows as "@abc".
    const auto bot = m->telegramBotUsername();
    m_telegramStatus->setText(bot ? QStringLiteral("@") + *bot : QStringLiteral("connected"));
    m_disconnect->setVisible(connected);
    m_setup->setVisible(!connected);

    const bool open = s.showTelegramSetup;
    m_divider->setVisible(open);
    m_flow->setVisible(open);
    // Needs both flags, so a flow that is underway but closed leaves no stray "Start over" link.
    m_startOver->setVisible(open && s.telegramSetupUnderway);
}
