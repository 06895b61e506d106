#include "NimboToolsCard.h"

#include "DekBox.h"
#include "DekButton.h"
#include "DekLook.h"
#include "DekSpinner.h"
#include "DekSymbol.h"
#include "NimboDebugExport.h"
#include "NimboHubCards.h"
#include "NimboManager.h"
#include "NimboServerClient.h"
#include "NimboView.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QCoro/QCoroTask>

namespace {
using C = NimboHubCards;

QCoro::Task<> reinstallTask(QPointer<NimboView> hub, QPointer<NimboManager> m)
{
    if (m)
        co_await m->reinstallServer();
    // Whatever the reinstall did, the busy flag comes down on the next turn of the event loop.
    QTimer::singleShot(0, hub, [hub] {
        if (hub)
            hub->updateState([](NimboView::State &s) { s.fixingItem.reset(); });
    });
}

DekButton *wideButton(const QString &name, const QColor &base)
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

QString NimboToolsCard::applicationFolder() { return QCoreApplication::applicationDirPath(); }

NimboToolsCard::NimboToolsCard(NimboView *hub, QWidget *parent) : QWidget(parent), m_hub(hub)
{
    setObjectName(QStringLiteral("toolsCardFrame"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *frame = new DekBox({C::card(), Qt::transparent, 0, 16});
    outer->addWidget(frame);
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);
    column->addWidget(C::sectionLabel(hub, QStringLiteral("TOOLS")));

    auto manager = [this] { return C::manager(m_hub); };
    auto *first = new QHBoxLayout;
    first->setSpacing(8);
    first->addWidget(settingsButton(QStringLiteral("View Logs"), QStringLiteral("doc.text"), C::blue(), [this, manager] {
        if (NimboManager *m = manager())
            if (const auto url = m->serverClient().logsPageUrl())
                open(*url);
    }));
    first->addWidget(settingsButton(QStringLiteral("Clear Logs"), QStringLiteral("trash"), C::muted(), [manager] {
        if (NimboManager *m = manager())
            m->clearLogs();
    }));
    first->addWidget(settingsButton(QStringLiteral("Full Debug"), QStringLiteral("ladybug"), C::blue(), [this, manager] {
        if (NimboManager *m = manager())
            if (const auto url = m->serverClient().debugPageUrl())
                open(*url);
    }));
    first->addWidget(settingsButton(QStringLiteral("Export"), QStringLiteral("square.and.arrow.up"), C::muted(),
                                    [manager] { NimboDebugExport::exportToClipboard(manager()); }));
    first->addWidget(settingsButton(QStringLiteral("Files"), QStringLiteral("folder"), C::muted(),
                                    [this] { open(QUrl::fromLocalFile(NimboManager::nimboDir())); }));
    column->addLayout(first);

    auto *second = new QHBoxLayout;
    second->setSpacing(8);
    second->addWidget(settingsButton(QStringLiteral("App Folder"), QStringLiteral("app"), C::muted(),
                                     [this] {
                                         // The folder that holds the app, with the app selected in it.
                                         if (m_hub && m_hub->revealFile)
                                             m_hub->revealFile(applicationFolder());
                                     }));
    second->addWidget(settingsButton(QStringLiteral("Server"), QStringLiteral("server.rack"), C::muted(),
                                     [this] { open(QUrl::fromLocalFile(NimboManager::serverDir())); }));
    column->addLayout(second);

    auto *third = new QHBoxLayout;
    third->setSpacing(6);
    m_reinstall = wideButton(QStringLiteral("reinstallButton"), C::purple());
    m_reinstallSpinner = new DekSpinner(10, C::purple());
    m_reinstall->row()->addWidget(m_reinstallSpinner);
    m_reinstallLabel = DekLook::label(QString(), DekLook::font(9, QFont::Medium), C::purple());
    m_reinstall->row()->addWidget(m_reinstallLabel);
    m_reinstall->row()->addStretch(1);
    connect(m_reinstall, &QAbstractButton::clicked, this, [this] {
        NimboManager *m = C::manager(m_hub);
        if (!m || m_hub->state().fixingItem || m->isInstallingServer())
            return;
        m_hub->updateState([](NimboView::State &s) { s.fixingItem = QStringLiteral("reinstall"); });
        reinstallTask(m_hub, m);
    });
    third->addWidget(m_reinstall, 1);
    auto *uninstall = wideButton(QStringLiteral("uninstallButton"), C::orange());
    uninstall->row()->addWidget(
        DekLook::label(QStringLiteral("Uninstall"), DekLook::font(9, QFont::Medium), DekLook::alpha(C::orange(), 0.7)));
    uninstall->row()->addStretch(1);
    connect(uninstall, &QAbstractButton::clicked, this, [this] {
        if (NimboManager *m = C::manager(m_hub))
            m->uninstallNimbo();
    });
    third->addWidget(uninstall, 1);
    column->addLayout(third);

    if (hub)
        connect(hub, &NimboView::stateChanged, this, &NimboToolsCard::refresh);
    if (NimboManager *m = C::manager(hub))
        connect(m, &NimboManager::changed, this, &NimboToolsCard::refresh);
    refresh();
}

DekButton *NimboToolsCard::settingsButton(const QString &label, const QString &icon, const QColor &color,
                                          std::function<void()> action)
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
    tile->row()->addLayout(stack, 1);
    connect(tile, &QAbstractButton::clicked, this, [action = std::move(action)] {
        if (action)
            action();
    });
    return tile;
}

void NimboToolsCard::open(const QUrl &url)
{
    if (m_hub && m_hub->openURL && url.isValid())
        m_hub->openURL(url);
}

void NimboToolsCard::refresh()
{
    if (!m_hub)
        return;
    const auto &fixing = m_hub->state().fixingItem;
    // A reinstall started from an earlier hub still shows in this one.
    const NimboManager *m = C::manager(m_hub);
    const bool running = m && m->isInstallingServer();
    const bool reinstalling = fixing == QLatin1String("reinstall") || running;
    m_reinstallSpinner->setVisible(reinstalling);
    m_reinstallLabel->setText(reinstalling ? QStringLiteral("Reinstalling...") : QStringLiteral("Cleanse & Reinstall"));
    m_reinstall->setEnabled(!fixing && !running);
}
