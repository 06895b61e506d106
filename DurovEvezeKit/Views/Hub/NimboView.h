#pragma once
#include "NimboDiagnostics.h"
#include "NimboDispatch.h"
#include "NimboHomeScreen.h"
#include "NimboServerActions.h"

#include <QColor>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

class DekButton;
class DekSymbol;
class NimboManager;
struct NimboFloop;
class QLabel;
class QVBoxLayout;

// The agent hub: a header over one routed content (the run-on-a-floop screen,
// a wish's screen, the settings page, the setup wizard or the home screen). It
// holds the hub's view state, reads the shared manager and calls it for every
// action; the status poll runs only while the hub is on screen.
class NimboView : public QWidget, public NimboDiagnostics::Host, public NimboServerActions::Host {
    Q_OBJECT
public:
    using FeedTab = NimboHomeScreen::FeedTab;
    enum class TelegramSetupStep { intro = 0, createBot, pasteToken, getChatId, pasteChatId, testing, done };
    enum class Route { trigger, wishDetail, settings, onboarding, main };

    using HealthResult = NimboDiagnostics::Row;
    using TestResult = NimboDiagnostics::TestResult;
    using ExamplePrompt = NimboHomeScreen::ExamplePrompt;

    // The hub's view state; every write goes through updateState so the hub re-derives what it shows.
    // The diagnostics' results (health rows, repairs, the agent test) are part of it.
    struct State : NimboDiagnostics::Results {
        FeedTab feedTab = FeedTab::wishes;
        std::optional<NimboDispatch> selectedDispatch;
        bool showNimboSettings = false;
        bool showTrigger = false;
        bool showTelegramSetup = false;
        TelegramSetupStep telegramStep = TelegramSetupStep::intro;
        QString telegramToken;
        QString telegramChatId;
        std::optional<bool> telegramTestResult;
        int exampleIndex = 0;
        std::optional<QString> serverAction;
        bool isManuallyRefreshing = false;
        bool floopChatTestSent = false;
    };

    // Builders of the screens other modules provide, shown in place of the hub's content.
    using TriggerViewFactory = std::function<QWidget *(NimboManager *nimboManager, std::function<void()> onBack)>;
    using OnboardingViewFactory =
        std::function<QWidget *(NimboManager *nimboManager, const QString &floopUsername, const QString &floopToken)>;
    static TriggerViewFactory defaultTriggerViewFactory();
    static OnboardingViewFactory defaultOnboardingViewFactory();

    NimboView(NimboManager *nimboManager, const QString &floopUsername, const QString &floopFullName,
              const QString &floopAvatarURL, const QString &floopToken, std::function<void()> onBack,
              std::function<void(std::function<void(bool sent)> done)> onTestFloopChat = {},
              QWidget *parent = nullptr);
    ~NimboView() override;

    static const QList<ExamplePrompt> &examplePrompts();

    const State &state() const { return m_state; }
    void updateState(const std::function<void(State &)> &change);
    Route route() const;
    QWidget *routedContent() const { return m_content; }
    // Replaces the screen builders and rebuilds a screen that is on show.
    void setScreenFactories(TriggerViewFactory trigger, OnboardingViewFactory onboarding);

    QString floopUsername() const { return m_floopUsername; }
    QString floopFullName() const { return m_floopFullName; }
    QString floopAvatarURL() const { return m_floopAvatarURL; }
    QString floopToken() const { return m_floopToken; }

    // Opens web pages; the desktop's default browser unless replaced.
    std::function<void(const QUrl &)> openURL;
    // Shows a file or folder selected in the desktop's file manager (by default
    // FileManager1.ShowItems, else its folder opens).
    std::function<void(const QString &path)> revealFile;

    // The header's status dot colour.
    QColor statusColor() const;

    NimboManager *diagnosticsManager() const override;
    void updateDiagnostics(const std::function<void(NimboDiagnostics::Results &)> &change) override;
    NimboManager *serverActionsManager() const override;
    void setServerAction(const std::optional<QString> &action) override;

signals:
    // After every updateState, once the hub has re-derived its route; cards follow the hub's state by it.
    void stateChanged();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    friend class NimboHubCards;
    // The hub's palette.
    struct T {
        static const QColor &card();
        static const QColor &paper();
        static const QColor &muted();
        static const QColor &blue();
        static const QColor &purple();
        static const QColor &orange();
        static const QColor &runningGreen();
    };

    void refresh();
    void reroute();
    QWidget *buildRoute(Route route);
    void appear();
    void disappear();

    // Header.
    QWidget *buildHeader();
    void refreshHeader();
    QWidget *wordmark();
    DekButton *circleButton(const QString &name, const QString &symbol, qreal symbolSize, const QColor &color,
                            qreal circleOpacity, DekSymbol **symbolOut);

    // Settings page and its cards.
    QLabel *sectionLabel(const QString &text) const;
    QWidget *nimboSettingsContent();
    QWidget *serverCard();
    QWidget *chromeCard();
    QWidget *notificationsCard();
    QWidget *toolsCard();
    QWidget *activityLogCard();
    QWidget *tokenExpiredBanner();
    void refreshTokenBanner();
    void refreshActivityLog();
    void refreshManually();
    // Home screen.
    QWidget *mainContent();
    // Hands a public floop to the agent and opens its wish once the agent lists it.
    void claimPublicWish(const NimboFloop &floop);

    QPointer<NimboManager> m_manager;
    QString m_floopUsername;
    QString m_floopFullName;
    QString m_floopAvatarURL;
    QString m_floopToken;
    std::function<void()> m_onBack;
    std::function<void(std::function<void(bool)>)> m_onTestFloopChat;
    TriggerViewFactory m_makeTriggerView;
    OnboardingViewFactory m_makeOnboardingView;

    State m_state;
    bool m_onScreen = false;
    // Whether the setup was complete at the last refresh on screen.
    bool m_setupSeenComplete = false;
    bool m_rerouting = false;

    QVBoxLayout *m_column = nullptr;
    QWidget *m_content = nullptr;
    std::optional<Route> m_shownRoute;
    QString m_shownClipId;

    // Header widgets.
    DekButton *m_headerBack = nullptr;
    QWidget *m_wordmark = nullptr;
    QLabel *m_settingsTitle = nullptr;
    DekButton *m_keepAwake = nullptr;
    DekSymbol *m_keepAwakeSymbol = nullptr;
    DekButton *m_settingsButton = nullptr;
    QWidget *m_statusDot = nullptr;

    // Settings page widgets, present while the page is shown.
    QPointer<QWidget> m_tokenBanner;
    QPointer<QWidget> m_refreshLabel;
    QPointer<QWidget> m_refreshSpinner;
    QPointer<DekButton> m_refreshButton;
    QPointer<QWidget> m_copyLog;
    QPointer<QWidget> m_logEmpty;
    QPointer<QWidget> m_logScroll;
    QPointer<QVBoxLayout> m_logRows;
    QStringList m_shownLog;
};
