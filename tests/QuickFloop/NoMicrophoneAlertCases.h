#pragma once
// The quick floop's "No Microphone" alert beside call panels, as a window
// manager stacks them. What is on top is read from the window manager's own
// stacking order of the X windows; clicks come from a real pointer, through
// the window manager's focus and grabs. Run on each desktop by a test of its
// own, which hands in its pointer.
#include "DraggablePanel.h"
#include "FakeAudioBackend.h"
#include "QuickFloop.h"
#include "QuickFloopFakes.h"
#include "TestHome.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <cstring>
#include <functional>
#include <memory>
#include <xcb/xcb.h>

// A pointer the window system moves and presses as a mouse would.
class RealPointer {
public:
    virtual ~RealPointer() = default;
    virtual void moveTo(const QPoint &point) = 0;
    virtual void press() = 0;
    virtual void release() = 0;
};

namespace NoMicrophoneAlert {
inline xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return a;
}

// The window manager's stacking order of the client windows, bottom to top.
inline QList<quint32> stacking()
{
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return {};
    xcb_connection_t *c = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t property = atom(c, "_NET_CLIENT_LIST_STACKING");
    xcb_get_property_reply_t *reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, property, XCB_ATOM_WINDOW, 0, 4096), nullptr);
    QList<quint32> order;
    if (reply) {
        const auto *ids = static_cast<const xcb_window_t *>(xcb_get_property_value(reply));
        for (int i = 0; i < xcb_get_property_value_length(reply) / int(sizeof(xcb_window_t)); ++i)
            order << ids[i];
        free(reply);
    }
    return order;
}

// Whether the window manager stacks `upper` above `lower`.
inline bool stackedAbove(QWidget *upper, QWidget *lower)
{
    const QList<quint32> order = stacking();
    const qsizetype u = order.indexOf(quint32(upper->winId()));
    const qsizetype l = order.indexOf(quint32(lower->winId()));
    return u >= 0 && l >= 0 && u > l;
}

inline QList<QMessageBox *> openAlerts(const QString &name = QStringLiteral("noMicrophoneAlert"))
{
    QList<QMessageBox *> open;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible())
            open << qobject_cast<QMessageBox *>(w);
    return open;
}
} // namespace NoMicrophoneAlert

// The cases, run in a QApplication on the desktop's X server.
class NoMicrophoneAlertCases : public QObject {
    Q_OBJECT
public:
    // Makes the desktop's pointer, or null with the reason (the cases skip).
    using PointerMaker = std::function<std::unique_ptr<RealPointer>(QString *why)>;
    explicit NoMicrophoneAlertCases(PointerMaker makePointer) : m_makePointer(std::move(makePointer)) {}

private slots:
    void init()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QString why;
        m_pointer = m_makePointer(&why);
        if (!m_pointer)
            QSKIP(qPrintable(QStringLiteral("no pointer to drive: ") + why));
        m_home = std::make_unique<TestHome>();
        m_audio = std::make_shared<FakeAudioBackend>();
        m_audio->setMicrophone(false);
        m_quickFloop = std::make_unique<QuickFloop>(std::make_shared<FakeKeyboardHook>(), m_audio);
    }

    void cleanup()
    {
        for (QWidget *w : NoMicrophoneAlert::openAlerts() + NoMicrophoneAlert::openAlerts(kShortcutHelp))
            w->close();
        m_quickFloop.reset();
        m_home.reset();
        m_pointer.reset();
        QTest::qWait(200);
    }

    // Presses while the alert is open bring that one alert forward, over a
    // panel that came up over it; none opens another.
    void onePressOneAlert()
    {
        std::unique_ptr<DraggablePanel> panel = showPanel();
        QPointer<QMessageBox> alert = pressForAlert();
        QVERIFY(alert);
        QVERIFY2(overlap(panel.get(), alert), "the window manager did not move the panel over the alert");
        QVERIFY2(QTest::qWaitFor([&] { return NoMicrophoneAlert::stackedAbove(alert, panel.get()); }, 2000),
                 "the alert opened under the call panel");

        // Another window of the program comes up over it (raised by the program itself).
        panel->raise();
        QVERIFY2(QTest::qWaitFor([&] { return NoMicrophoneAlert::stackedAbove(panel.get(), alert); }, 2000),
                 "the window manager did not raise the panel");
        for (int press = 2; press <= 3; ++press) {
            m_quickFloop->activateNimbo();
            QTest::qWait(300);
            QCOMPARE(NoMicrophoneAlert::openAlerts().size(), 1);
            QCOMPARE(NoMicrophoneAlert::openAlerts().first(), alert.data());
            QVERIFY2(QTest::qWaitFor([&] { return NoMicrophoneAlert::stackedAbove(alert, panel.get()); }, 2000),
                     qPrintable(QStringLiteral("press %1 left the open alert under the panel").arg(press)));
        }
        QCOMPARE(m_quickFloop->phase(), QuickFloop::Phase::idle);
    }

    // The alert stays above a call panel however often the panel is clicked
    // (the window manager raises a clicked window), and the panel answers
    // while the alert is open and after it closes.
    void staysAboveAClickedPanel()
    {
        std::unique_ptr<DraggablePanel> panel = showPanel();
        int recordClicks = 0;
        QPushButton *record = recordButton(panel.get(), &recordClicks);
        click(record->mapToGlobal(record->rect().center()));
        QTRY_COMPARE_WITH_TIMEOUT(recordClicks, 1, 5000); // the pointer reaches the panel at all

        QPointer<QMessageBox> alert = pressForAlert();
        QVERIFY(alert);
        QVERIFY2(overlap(panel.get(), alert), "the window manager did not move the panel over the alert");
        const QPoint recordAt = record->mapToGlobal(record->rect().center());
        QVERIFY(!alert->frameGeometry().contains(recordAt));
        QVERIFY2(QTest::qWaitFor([&] { return NoMicrophoneAlert::stackedAbove(alert, panel.get()); }, 2000),
                 "the alert is under the call panel");
        for (int n = 1; n <= 2; ++n) {
            click(recordAt);
            QTRY_COMPARE_WITH_TIMEOUT(recordClicks, 1 + n, 5000);
            QTest::qWait(300);
            QVERIFY2(QTest::qWaitFor([&] { return NoMicrophoneAlert::stackedAbove(alert, panel.get()); }, 2000),
                     qPrintable(QStringLiteral("click %1 on the call panel buried the alert").arg(n)));
        }

        QAbstractButton *ok = alert->button(QMessageBox::Ok);
        click(ok->mapToGlobal(ok->rect().center()));
        QTRY_VERIFY_WITH_TIMEOUT(!alert || !alert->isVisible(), 5000);
        click(recordAt);
        QTRY_COMPARE_WITH_TIMEOUT(recordClicks, 4, 5000);
    }

    // The shortcut card's help (where the keyboard cannot be read) is one
    // alert too: a press while it is open brings it forward over a panel that
    // came up over it, and a press after it closed opens it again.
    void shortcutHelpIsOneAlertAtATime()
    {
        // The help is there when the keys can only be read from the devices.
        const QByteArray sessionType = qgetenv("XDG_SESSION_TYPE");
        qputenv("XDG_SESSION_TYPE", "wayland");
        const auto restore = qScopeGuard([&] { qputenv("XDG_SESSION_TYPE", sessionType); });
        std::unique_ptr<DraggablePanel> panel = showPanel();
        QuickFloop::openAccessibilitySettings();
        QTRY_COMPARE_WITH_TIMEOUT(NoMicrophoneAlert::openAlerts(kShortcutHelp).size(), 1, 5000);
        QPointer<QMessageBox> help = NoMicrophoneAlert::openAlerts(kShortcutHelp).first();
        QCOMPARE(help->windowTitle(), QStringLiteral("Allow the Quick Floop Shortcut"));
        QVERIFY(QTest::qWaitForWindowExposed(help, 20000));
        QTest::qWait(500);
        QVERIFY2(overlap(panel.get(), help), "the window manager did not move the panel over the alert");
        for (int press = 2; press <= 3; ++press) {
            panel->raise();
            QVERIFY2(QTest::qWaitFor([&] { return NoMicrophoneAlert::stackedAbove(panel.get(), help); }, 2000),
                     "the window manager did not raise the panel");
            QuickFloop::openAccessibilitySettings();
            QTest::qWait(300);
            QCOMPARE(NoMicrophoneAlert::openAlerts(kShortcutHelp).size(), 1);
            QCOMPARE(NoMicrophoneAlert::openAlerts(kShortcutHelp).first(), help.data());
            QVERIFY2(QTest::qWaitFor([&] { return NoMicrophoneAlert::stackedAbove(help, panel.get()); }, 2000),
                     qPrintable(QStringLiteral("press %1 left the open help under the panel").arg(press)));
        }
        help->close();
        QTRY_VERIFY_WITH_TIMEOUT(!help, 5000);
        QuickFloop::openAccessibilitySettings();
        QTRY_COMPARE_WITH_TIMEOUT(NoMicrophoneAlert::openAlerts(kShortcutHelp).size(), 1, 5000);
    }

    // A call ends, the quick floop finds no microphone, then a second call's
    // panel opens (raised and activated, as a call link does) and the user
    // clicks into its page once: the alert is still on top.
    void staysAboveTheNextCallsPanel()
    {
        {
            std::unique_ptr<DraggablePanel> first = showPanel();
            int clicks = 0;
            QPushButton *record = recordButton(first.get(), &clicks);
            click(record->mapToGlobal(record->rect().center()));
            QTRY_COMPARE_WITH_TIMEOUT(clicks, 1, 5000);
            first->close();
        }
        QPointer<QMessageBox> alert = pressForAlert();
        QVERIFY(alert);

        std::unique_ptr<DraggablePanel> second = makePanel();
        // Takes the focus as a web page does, in a surface of its own as a page may draw in.
        auto *page = new QLineEdit(second.get());
        page->setAttribute(Qt::WA_NativeWindow);
        page->setGeometry(20, 20, 660, 560);
        second->show();
        second->raise();
        second->activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(second.get(), 20000));
        QTest::qWait(300);
        QVERIFY2(overlap(second.get(), alert), "the window manager did not move the panel over the alert");
        const QPoint pageAt = page->mapToGlobal(QPoint(page->width() / 2, page->height() - 20));
        QVERIFY(!alert->frameGeometry().contains(pageAt));
        QVERIFY2(QTest::qWaitFor([&] { return NoMicrophoneAlert::stackedAbove(alert, second.get()); }, 2000),
                 "the next call's panel opened over the alert");
        click(pageAt);
        QTRY_VERIFY_WITH_TIMEOUT(page->hasFocus(), 5000); // the click reached the page
        QTest::qWait(300);
        QVERIFY2(QTest::qWaitFor([&] { return NoMicrophoneAlert::stackedAbove(alert, second.get()); }, 2000),
                 "a click on the next call's page buried the alert");
    }

private:
    // A call panel over the middle of the screen, where an alert opens.
    std::unique_ptr<DraggablePanel> makePanel()
    {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        return std::make_unique<DraggablePanel>(QRect(screen.center() - QPoint(350, 350), QSize(700, 700)));
    }
    std::unique_ptr<DraggablePanel> showPanel()
    {
        std::unique_ptr<DraggablePanel> panel = makePanel();
        panel->show();
        if (!QTest::qWaitForWindowExposed(panel.get(), 20000))
            qWarning("the panel was not exposed");
        QTest::qWait(300);
        return panel;
    }
    // A record button low on the panel, clear of the alert.
    QPushButton *recordButton(DraggablePanel *panel, int *clicks)
    {
        auto *record = new QPushButton(QStringLiteral("Record"), panel);
        record->setGeometry(40, 600, 160, 60);
        record->show();
        connect(record, &QPushButton::clicked, this, [clicks] { ++*clicks; });
        QTest::qWait(100);
        return record;
    }
    QMessageBox *pressForAlert()
    {
        m_quickFloop->activateNimbo();
        if (!QTest::qWaitFor([] { return !NoMicrophoneAlert::openAlerts().isEmpty(); }, 5000))
            return nullptr;
        QMessageBox *alert = NoMicrophoneAlert::openAlerts().first();
        if (!QTest::qWaitForWindowExposed(alert, 20000))
            return nullptr;
        QTest::qWait(500);
        return alert;
    }
    // The window manager may place the alert clear of the panel; the user
    // drags the panel over it (a move does not raise the panel). False when
    // the window manager did not move the panel.
    [[nodiscard]] bool overlap(DraggablePanel *panel, QMessageBox *alert)
    {
        QAbstractButton *ok = alert->button(QMessageBox::Ok);
        const QPoint okAt = ok->mapToGlobal(ok->rect().center());
        if (panel->frameGeometry().contains(okAt))
            return true;
        const QPoint to = okAt - QPoint(350, 300);
        panel->move(to);
        if (!QTest::qWaitFor([&] { return panel->pos() == to; }, 5000))
            return false;
        QTest::qWait(300);
        if (!panel->frameGeometry().contains(okAt))
            qWarning("the panel is not over the alert");
        return true;
    }
    void click(const QPoint &at)
    {
        m_pointer->moveTo(at);
        QTest::qWait(100);
        m_pointer->press();
        QTest::qWait(60);
        m_pointer->release();
    }

    static inline const QString kShortcutHelp = QStringLiteral("keyboardAccessHint");
    PointerMaker m_makePointer;
    std::unique_ptr<RealPointer> m_pointer;
    std::unique_ptr<TestHome> m_home;
    std::shared_ptr<FakeAudioBackend> m_audio;
    std::unique_ptr<QuickFloop> m_quickFloop;
};
