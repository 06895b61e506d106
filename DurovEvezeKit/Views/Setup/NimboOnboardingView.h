#pragma once
#include "NimboManager.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

class NimboDancingEmoji;
class NimboProgressTrack;
class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// The agent setup wizard: welcome, installing, done. It keeps only which screen
// is up and the emoji's pose; the work is the manager's install pipeline, which
// it starts and then follows through the manager's published state.
class NimboOnboardingView : public QWidget {
    Q_OBJECT
public:
    enum class SetupStep { welcome = 0, installing = 1, done = 4 };
    static std::optional<SetupStep> setupStepFromRaw(int raw);

    NimboOnboardingView(NimboManager *nimboManager, const QString &floopUsername, const QString &floopToken,
                        QWidget *parent = nullptr);

    SetupStep step() const { return m_step; }
    bool nimboDance() const { return m_nimboDance; }
    // Starts one run of the install pipeline with the wizard's user name and token.
    void startInstall();

    // Runs the pipeline; set by default to the manager's installer.
    std::function<void(const QString &floopToken, const QString &username)> installer;
    // Opens a web page in the user's browser; the desktop's default opener unless replaced.
    std::function<void(const QUrl &)> openURL;

    struct InstallRow {
        QString label;
        double doneAbove; // the row is done when the progress is strictly above this
    };
    static const QList<InstallRow> &installRows();
    static QString percentText(double progress);
    // How many of the newest activity lines the installing screen shows.
    static constexpr int shownLogLines = 8;
    static constexpr const char *nodeDownloadPage = "https://nodejs.org/en/download";
    static constexpr int stepAnimationMs = 300;
    static constexpr int maxLogHeight = 80;
    // A longer failure message scrolls inside its card, keeping RETRY in view.
    static constexpr int maxFailureMessageHeight = 120;
    static constexpr int failureBlockSpacing = 20;

private:
    void setStep(SetupStep step);
    void showScreen();
    void refresh();
    void refreshInstalling();
    void refreshDone();
    void setNimboDance();

    QWidget *welcomeStep();
    QWidget *installingStep();
    QWidget *failureBlock();
    QWidget *doneStep();
    QWidget *featureRow(const QString &icon, const QString &text);
    QWidget *installRow(const InstallRow &row);
    QWidget *statusRow(const QString &label, const QString &value, bool ok, QLabel **dot = nullptr);
    QFrame *cardBg();
    static int statusLabelColumn();
    QPushButton *pillButton(const QString &label, std::function<void()> action);

    QPointer<NimboManager> m_manager;
    QString m_floopUsername;
    QString m_floopToken;
    SetupStep m_step = SetupStep::welcome;
    bool m_nimboDance = false;

    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_stack = nullptr;
    QPointer<QWidget> m_screen;

    // Installing screen parts, re-derived from the manager on every change.
    QList<QPointer<NimboDancingEmoji>> m_emojis;
    QPointer<NimboProgressTrack> m_bar;
    QPointer<QLabel> m_stepLabel;
    QPointer<QLabel> m_percent;
    struct RowParts {
        QPointer<QLabel> done;
        QPointer<QLabel> pending;
        QPointer<QLabel> label;
    };
    QList<RowParts> m_rows;
    QPointer<QFrame> m_logBox;
    QPointer<QVBoxLayout> m_logLines;
    QPointer<QScrollArea> m_logScroll;
    QStringList m_shownLog;
    // The failure card and RETRY: made once, under the scrolling screen, so
    // that they are in view however tall the screen above is.
    QWidget *m_failureBlock = nullptr;
    QLabel *m_failureMessage = nullptr;
    QScrollArea *m_failureScroll = nullptr;
    QWidget *m_failureLog = nullptr;
    QLabel *m_failureLogFile = nullptr;
    QWidget *m_nodeTip = nullptr;
    QWidget *m_claudeTip = nullptr;
    // Done screen.
    QPointer<QLabel> m_chromeDot;
};
