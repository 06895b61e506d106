#pragma once
#include "AudioInputDevice.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>

class AudioRecorder;
class FloopAccount;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

// The popover's settings page: who is signed in and signing out, the
// microphone (access and input device), and the app's name, version, web site
// and Quit. It keeps no state of its own: it shows the account and the
// microphone monitor and acts through them or through `onSignOut`.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    // What the page asks of the desktop; tests replace them.
    struct Desktop {
        // Whether this user may use the microphone (Linux has no per-app grant: yes).
        std::function<bool()> microphoneAuthorized;
        std::function<void()> requestMicrophoneAccess;
        // The sound server's default input, empty when there is none.
        std::function<QString()> defaultInputName;
        std::function<void(const QUrl &)> openUrl;
        std::function<void()> terminate;
    };

    SettingsView(FloopAccount *account, AudioRecorder *recorder, std::function<void()> onSignOut,
                 QWidget *parent = nullptr, Desktop desktop = {});

    // The running version, or "?" when the application has none.
    static QString appVersion();
    // The program web site's root address; invalid when it cannot be formed.
    static QUrl websiteRoot();
    // What the microphone card says when the sound server has no default input.
    static const QString noMicrophoneText;
    // The name shown for the selected device, or "No device".
    static QString currentDeviceName(const QList<AudioInputDevice> &devices, AudioDeviceID selected);

    // Re-reads everything shown (the microphone access included).
    void rebuild();

private:
    QWidget *card(int spacing, QVBoxLayout **column);
    QLabel *sectionLabel(const QString &text);
    void buildAccountCard();
    void buildAudioInputSection();
    void buildAboutSection();
    void loadAvatar(const QString &url);
    void recorderChanged();

    QPointer<FloopAccount> m_account;
    QPointer<AudioRecorder> m_recorder;
    std::function<void()> m_onSignOut;
    Desktop m_desktop;

    QVBoxLayout *m_accountColumn = nullptr;
    QVBoxLayout *m_audioColumn = nullptr;
    QLabel *m_avatar = nullptr;
    QString m_avatarURL;
    QList<AudioInputDevice> m_shownDevices;
    AudioDeviceID m_shownSelection = 0;
};
