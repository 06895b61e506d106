/*
 * Lays out a card of tool buttons and turns a click on one into actionRequested with the matching
 * Action value; the work is left to whoever receives the signal. The small tiles come from
 * settingsButton and the two wide buttons of the last row from wideToolButton. Apart from the
 * reinstall button, whose face and enabled flag follow setState, the card stays as the constructor
 * built it.
 */
#include "NimboToolsCard.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekLook.h"
#include "DekSpinner.h"
#include "DekSymbol.h"
#include "NimboHubCards.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace {
using C = NimboHubCards;

// Returns the button half built: its row holds the leading stretch, and the caller appends the
// face and then a closing stretch. Without that second stretch the face would be pushed to the
// right instead of centred.
DekButton *wideToolButton(const QString &name, const QColor &base)
{
    auto *b = new DekButton;
    b->setObjectName(name);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setBoxStyle({DekLook::alpha(base, 0.05), DekLook::alpha(base, 0.15), 0.5, 8});
    b->row()->setContentsMargins(0, 8, 0, 8);
    b->row()->setSpacing(4);
    b->row()->addStretch(1);
    return b;
}
} // namespace

// Gives the directory that holds the executable, not the working directory. Qt needs the
// application object to exist before this is called.
QString NimboToolsCard::applicationFolder() { return QCoreApplication::applicationDirPath(); }

NimboToolsCard::NimboToolsCard(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("toolsCardFrame"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *frame = new DekBox({C::card(), Qt::transparent, 0, 16});
    outer->addWidget(frame);
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);
    column->addWidget(C::sectionLabel(QStringLiteral("TOOLS")));

    auto *first = new QHBoxLayout;
    first->setSpacing(8);
    first->addWidget(settingsButton(QStringLiteral("View Logs"), QStringLiteral("doc.text"), C::blue(), Action::viewLogs));
    first->addWidget(settingsButton(QStringLiteral("Clear Logs"), QStringLiteral("trash"), C::muted(), Action::clearLogs));
    first->addWidget(settingsButton(QStringLiteral("Full Debug"), QStringLiteral("ladybug"), C::blue(), Action::fullDebug));
    first->addWidget(settingsButton(QStringLiteral("Export"), QStringLiteral("square.and.arrow.up"), C::muted(),
                                    Action::exportDebug));
    first->addWidget(settingsButton(QStringLiteral("Files"), QStringLiteral("folder"), C::muted(), Action::files));
    column->addLayout(first);

    auto *second = new QHBoxLayout;
    second->setSpacing(8);
    second->addWidget(settingsButton(QStringLiteral("App Folder"), QStringLiteral("app"), C::muted(), Action::appFolder));
    second->addWidget(settingsButton(QStringLiteral("Server"), QStringLiteral("server.rack"), C::muted(),
                                     Action::serverFolder));
    column->addLayout(second);

    auto *third = new QHBoxLayout;
    third->setSpacing(6);
    m_reinstall = wideToolButton(QStringLiteral("reinstallButton"), C::purple());
    m_reinstallSpinner = new DekSpinner(10, C::purple());
    // The spinner goes in ahead of the label; while setState keeps it hidden it takes no room and
    // the label is centred alone.
    m_reinstall->row()->addWidget(m_reinstallSpinner);
    m_reinstallLabel = DekLook::label(QString(), DekLook::font(9, QFont::Medium), C::purple());
    m_reinstall->row()->addWidget(m_reinstallLabel);
    m_reinstall->row()->addStretch(1);
    connect(m_reinstall, &QAbstractButton::clicked, this, [this] { emit actionRequested(Action::reinstall); });
    // Equal stretch factors here and on the uninstall button split the row evenly as long as both
    // captions fit, so a change of the reinstall caption does not move the border between them.
    third->addWidget(m_reinstall, 1);
    // Kept in a local variable because setState has nothing to change on it.
    auto *uninstall = wideToolButton(QStringLiteral("uninstallButton"), C::orange());
    uninstall->row()->addWidget(
        DekLook::label(QStringLiteral("Uninstall"), DekLook::font(9, QFont::Medium), DekLook::alpha(C::orange(), 0.7)));
    uninstall->row()->addStretch(1);
    connect(uninstall, &QAbstractButton::clicked, this, [this] { emit actionRequested(Action::uninstall); });
    third->addWidget(uninstall, 1);
    column->addLayout(third);

    // The reinstall label was created empty, so this call gives it its first caption. It must
    // follow the creation of the spinner, label and button that setState dereferences.
    setState({});
}

// Builds one tile, icon above caption, that emits the given action when clicked. The caption is
// also part of the object name, "tool_View Logs" for instance, so rewording it changes the name by
// which the tile is found. The tile has no parent until the caller adds it to a layout.
DekButton *NimboToolsCard::settingsButton(const QString &label, const QString &icon, const QColor &color,
                                          Action action)
{
    auto *tile = new DekButton;
    tile->setObjectName(QStringLiteral("tool_") + label);
    tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    tile->setBoxStyle({DekLook::alpha(C::paper(), 0.02), DekLook::alpha(C::paper(), 0.06), 0.5, 8});
    auto *stack = new QVBoxLayout;
    stack->setContentsMargins(0, 8, 0, 8);
    stack->setSpacing(4);
    stack->addWidget(new DekSymbol(icon, 12, color), 0, Qt::AlignHCenter);
    stack->addWidget(DekLook::label(label, DekLook::font(7, QFont::Medium), C::muted()), 0, Qt::AlignHCenter);
    // The stretch factor lets the stack take the tile's whole width, so the centring set above
    // works across the tile.
    tile->row()->addLayout(stack, 1);
    connect(tile, &QAbstractButton::clicked, this, [this, action] { emit actionRequested(action); });
    return tile;
}

// The two flags act independently: reinstalling picks the spinner and caption, repairUnderway
// alone decides whether the button can be clicked. With reinstalling false and repairUnderway true
// it still reads "Cleanse & Reinstall" but is disabled.
void NimboToolsCard::setState(const State &state)
{
    m_reinstallSpinner->setVisible(state.reinstalling);
    m_reinstallLabel->setText(state.reinstalling ? QStringLiteral("Reinstalling...")
                                                 : QStringLiteral("Cleanse & Reinstall"));
    m_reinstall->setEnabled(!state.repairUnderway);
}
