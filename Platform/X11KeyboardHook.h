#pragma once
#include "KeyboardHook.h"

#include <QObject>
#include <QSet>

class QSocketNotifier;
struct _XDisplay;

// The keyboard hook on an X server: XInput2 raw key events show every key of the
// session; Super+J (and, on request, Space and Escape) are grabbed so that the
// front application does not get them. Modifier state is followed from the raw
// events themselves, since raw events carry none.
class X11KeyboardHook : public QObject, public KeyboardHook {
    Q_OBJECT
public:
    explicit X11KeyboardHook(QObject *parent = nullptr);
    ~X11KeyboardHook() override;

    // True when the X display has XInput 2.2 (asked on the application's own
    // connection where there is one).
    QString name() const override { return QStringLiteral("X11 keyboard hook (XInput 2)"); }
    bool isTrusted() override;
    bool attach(Handler handler) override;
    void reenable() override {}
    KeyCodes keyCodes() const override { return m_codes; }
    void setSwallowSpaceAndEscape(bool on) override;

private:
    // The hook's own connection (raw key events, grabs), made once.
    bool openDisplay();
    void readEvents();
    void handleRaw(bool press, int keyCode);
    void grab(int keyCode, unsigned int modifiers, bool on);
    quint64 flags() const;

    _XDisplay *m_display = nullptr;
    int m_xiOpcode = 0;
    QSocketNotifier *m_notifier = nullptr;
    Handler m_handler;
    KeyCodes m_codes;
    QSet<int> m_down;          // modifier keys held now
    bool m_capsLock = false;
    bool m_swallowSpaceEscape = false;
    bool m_loggedUnavailable = false;
};
