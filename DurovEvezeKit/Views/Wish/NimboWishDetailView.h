#pragma once
#include "NimboChatMessage.h"
#include "NimboDispatch.h"

#include <QColor>
#include <QDateTime>
#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>

class DekBox;
class DekButton;
class DekClampedText;
class DekSymbol;
class NimboManager;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QVBoxLayout;

// One wish as a conversation between the user and the agent: header, messages
// (live while the wish's chat room is connected), the wish's facts, STOP while
// it runs and a reply field. It keeps only view state; every request goes
// through the shared manager.
class NimboWishDetailView : public QWidget {
    Q_OBJECT
public:
    // One piece of a message text: plain words or a web link.
    struct ContentPart {
        QString text;
        bool isLink = false;
        bool operator==(const ContentPart &) const = default;
    };

    struct Timing {
        int refreshIntervalMs = 5000; // conversation reload while a running wish is open
    };

    NimboWishDetailView(const NimboDispatch &dispatch, NimboManager *nimboManager, const QString &floopUsername,
                        std::function<void()> onBack, QWidget *parent = nullptr);
    ~NimboWishDetailView() override;

    // The live wish: the manager's entry with the same clip id, else the one opened.
    NimboDispatch dispatch() const;
    void loadMessages();
    void sendMessage();

    const QList<NimboChatMessage> &chatMessages() const { return m_chatMessages; }
    bool isLoading() const { return m_isLoading; }
    QString messageText() const;
    bool hasRefreshTimer() const { return m_refreshTimer != nullptr; }

    const Timing &timing() const { return m_timing; }
    void setTiming(const Timing &timing) { m_timing = timing; }
    // Opens web addresses; the desktop's default browser unless replaced.
    std::function<void(const QUrl &)> openURL;

    static QList<ContentPart> parseContent(const QString &text);
    // Plain text as shown: bold, underline and code markers removed.
    static QString stripMarkers(const QString &text);
    static QString formatTimeShort(const QString &timestamp, const QDateTime &now = QDateTime::currentDateTimeUtc());
    // The wish's result page on the program's web site; none when no valid address results.
    static std::optional<QUrl> resultPageURL(const QString &floopUsername, const QString &clipId);
    // The fact chips of the meta bar, in order: turns, cost, model (each only when known).
    static QStringList metaChipTexts(const NimboDispatch &dispatch);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // The private palette of this screen.
    struct T {
        static const QColor &bg();
        static const QColor &paper();
        static const QColor &muted();
        static const QColor &blue();
        static const QColor &orange();
    };

    enum class Area { loading, fallback, list };

    // Frame, header, conversation, reply bar and STOP.
    QWidget *buildHeader();
    QWidget *buildStopButton();
    QWidget *buildReplyBar();
    void refresh();
    void refreshHeader(const NimboDispatch &d);
    void refreshConversation(const NimboDispatch &d);
    void showMessages(const QList<NimboChatMessage> &messages);
    void scrollToEnd();
    void appear();
    void disappear();
    void openWebAddress(const QString &text);

    // Bubbles.
    QWidget *chatBubble(const NimboChatMessage &message);
    QWidget *smartContent(const QString &text, const QColor &color);
    void copyMessage(const NimboChatMessage &message);

    // Meta bar and fallback.
    QWidget *buildMetaBar();
    QWidget *metaChip(const QString &text);
    QWidget *fallbackView(const NimboDispatch &d);
    void refreshMetaBar(const NimboDispatch &d);
    void startRefreshTimer();
    void stopRefreshTimer();

    NimboDispatch m_initialDispatch;
    QPointer<NimboManager> m_manager;
    QString m_floopUsername;
    std::function<void()> m_onBack;
    Timing m_timing;

    // View state.
    QList<NimboChatMessage> m_chatMessages;
    bool m_isLoading = true;
    QTimer *m_refreshTimer = nullptr;
    bool m_onScreen = false;

    // Widgets re-derived from the state.
    DekClampedText *m_title = nullptr;
    QLabel *m_statusIcon = nullptr;
    QLabel *m_creator = nullptr;
    QLabel *m_timeAgo = nullptr;
    DekButton *m_watch = nullptr;
    QStackedLayout *m_areas = nullptr;
    QWidget *m_loadingPage = nullptr;
    QScrollArea *m_fallbackScroll = nullptr;
    QScrollArea *m_listScroll = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QList<QPair<NimboChatMessage, QWidget *>> m_listEntries;
    std::optional<NimboDispatch> m_fallbackFor;
    bool m_listOnScreen = false;
    QWidget *m_runningBanner = nullptr;
    QHBoxLayout *m_chipsRow = nullptr;
    QStringList m_chipTexts;
    QList<QWidget *> m_chips;
    DekButton *m_retry = nullptr;
    QWidget *m_stop = nullptr;
    QLineEdit *m_field = nullptr;
    DekButton *m_send = nullptr;
    DekSymbol *m_sendSymbol = nullptr;
};
