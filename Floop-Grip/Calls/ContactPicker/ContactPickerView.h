#pragma once
#include "ContactPickerMode.h"
#include "FloopContact.h"
#include "FloopUserResult.h"
#include "InviteRecipient.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>

class CallManager;
class ChatManager;
class ContactPickerBox;
class ContactPickerButton;
class ContactPickerSpinner;
class FloopAccount;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

// The card in which the user chooses whom to call or invite, laid over the main
// view's content on a dark backdrop. It lists the chat contacts, searches the
// platform's users as the user types and ends in a row of actions. In the
// one-to-one mode it starts the call itself (through the call panel hooks) and
// hands the link on; in the room modes it only hands the chosen people back.
//
// The card never removes itself: every way out runs `onDismiss`.
class ContactPickerView : public QWidget {
    Q_OBJECT
public:
    struct Timing {
        int searchDelayMs = 300;      // quiet time after a keystroke before searching
        int copiedDismissMs = 900;    // the copied mark stays this long before the card goes
    };

    static constexpr int maxCardWidth = 260;
    static constexpr int maxCardHeight = 460;

    ContactPickerView(ChatManager *chatManager, CallManager *callManager, FloopAccount *account,
                      const QString &password, ContactPickerMode mode, QWidget *parent = nullptr);
    ContactPickerView(ChatManager *chatManager, CallManager *callManager, FloopAccount *account,
                      const QString &password, ContactPickerMode mode, const Timing &timing,
                      QWidget *parent = nullptr);
    ~ContactPickerView() override;

    // Room modes: start the room and invite these people.
    std::function<void(const QList<InviteRecipient> &)> onConfirmInvite;
    // Room modes: start the room with nobody invited and copy its link.
    std::function<void()> onCopyLinkOnly;
    // Removes the card.
    std::function<void()> onDismiss;
    // The call panel: show it for a new call (a visible panel is only brought to
    // the front), and end the live call and close it. The owner fills them with
    // the call panel presenter, its microphone monitor and camera holder.
    std::function<void()> openCallPanel;
    std::function<void()> closeCallPanel;

    ContactPickerMode mode() const { return m_mode; }

    // View state.
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString &text);
    const QList<FloopUserResult> &searchResults() const { return m_searchResults; }
    bool isSearching() const { return m_isSearching; }
    bool isSending() const { return m_isSending; }
    std::optional<QString> copiedForUsername() const { return m_copiedForUsername; }
    // The chosen user IDs in the order they were chosen.
    QStringList selectedContactIds() const { return m_selectedContactIds; }

    // Derived lists.
    // The chat client's contacts, none while its last load was refused: rows
    // of a list the server no longer gives are not offered as if fresh.
    QList<FloopContact> offeredContacts() const;
    QList<FloopContact> filteredContacts() const;
    QList<FloopUserResult> externalResults() const;

    // Actions.
    void performSearch();
    void toggleSelection(const QString &id);
    void startCallAndSend(const FloopContact &contact);
    void startCallAndCopyLink(const FloopUserResult &user);
    void confirmInvite();
    void copyLinkOnly();

    // Texts by mode.
    static QString headerTitle(ContactPickerMode mode);
    static QString headerSubtitle(ContactPickerMode mode);
    static QString secondaryButtonText(ContactPickerMode mode);
    static QString primaryButtonText(int selectedCount);

    QWidget *card() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void build();
    QWidget *buildHeader();
    QWidget *buildSearchBar();
    QWidget *buildActions();
    void resetState();
    void refresh();
    void refreshSearchBarEnd();
    void refreshResults();
    QWidget *buildMessagePage();
    QWidget *buildListPage();
    void placeCard();
    void setSending(bool sending);
    void dismiss();
    // Keeps a waiting or connected call that has a link, else closes the panel.
    void keepOrReplaceCall();
    void openPanel();
    std::optional<QString> currentCallURL() const;
    static void copyToPasteboard(const QString &text);
    void runSearch(const QString &query, quint64 generation);
    void finishSearch(const QList<FloopUserResult> &hits, quint64 generation);

    QPointer<ChatManager> m_chatManager;
    QPointer<CallManager> m_callManager;
    QPointer<FloopAccount> m_account;
    QString m_password;
    ContactPickerMode m_mode;
    Timing m_timing;

    QString m_searchText;
    QList<FloopUserResult> m_searchResults;
    quint64 m_searchGeneration = 0; // a newer search makes older ones drop their results
    bool m_isSearching = false;
    bool m_isSending = false;
    std::optional<QString> m_copiedForUsername;
    QStringList m_selectedContactIds;

    ContactPickerBox *m_card = nullptr;
    QLineEdit *m_searchField = nullptr;
    ContactPickerSpinner *m_searchSpinner = nullptr;
    ContactPickerButton *m_clearButton = nullptr;
    QStackedWidget *m_results = nullptr;
    QScrollArea *m_listScroll = nullptr;
    ContactPickerButton *m_primaryButton = nullptr;
    QWidget *m_sendingLayer = nullptr;
    bool m_pressOnBackdrop = false;
    quint64 m_showing = 0; // counts the card's appearances
};
