#pragma once
#include "FloopContact.h"

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>
#include <optional>

class CallOverlayAvatar;
class CallOverlayPill;
class ChatManager;
class QLabel;
class QVBoxLayout;

// The overlay's invite column: the chat client's contacts, one tap inviting a
// contact into the running call, and a footer copying the call link. Each time
// it shows it asks the chat client for the list anew (a call opened by a link
// has no list yet) and says while it loads and when there is none; a load
// that is refused shows no rows, not even an earlier list's, and says why.
class CallOverlayContactsSidebar : public QWidget {
    Q_OBJECT
public:
    // The width the column is laid out for; longer texts are cut to it.
    static constexpr int columnWidth = 180;

    struct State {
        QSet<QString> invitedContactIds;
        // The running call's link; without one there is nothing to copy.
        std::optional<QString> callURL;
        bool linkCopied = false;
    };

    CallOverlayContactsSidebar(ChatManager *chatManager, QWidget *parent = nullptr);
    // Shows the state and follows the chat client's contacts as they are now.
    void setState(const State &state);

    static const QString loadingText;
    static const QString noContactsText;

signals:
    void closeRequested();
    void inviteRequested(const FloopContact &contact);
    void copyLinkRequested(const QString &link);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    struct Row {
        FloopContact contact;
        CallOverlayPill *button = nullptr;
        CallOverlayAvatar *avatar = nullptr;
        QLabel *secondLine = nullptr;
        QLabel *mark = nullptr;
    };
    void rebuildRows(const QList<FloopContact> &contacts);
    void showInvited(Row &row, bool invited);
    void showListState();

    QPointer<ChatManager> m_chatManager;
    QVBoxLayout *m_list;
    QList<Row> m_rows;
    QList<FloopContact> m_shownContacts;
    QLabel *m_message;
    QSet<QString> m_invited;
    // Asked for the list and no outcome has come yet (the client drops its
    // loading flag a turn before the list arrives).
    bool m_awaitingList = false;
    QWidget *m_footerDivider;
    CallOverlayPill *m_copyButton;
    QLabel *m_copySymbol;
    QLabel *m_copyLabel;
    // The call link as the footer was last built; the copy button copies it.
    QString m_link;
};
