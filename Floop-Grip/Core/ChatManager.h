#pragma once
#include "ChatSocketExchange.h"
#include "FamMember.h"
#include "FloopContact.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <QCoro/QCoroTask>

class QNetworkRequest;
struct HttpReply;

// Client of the platform chat service: the chat list (published as contacts)
// and one-shot socket exchanges for rooms, messages and invitations. Every
// operation takes the access token in `password` and keeps no copy of it.
class ChatManager : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int listTimeoutMs = 60000;                 // chat-list request
        ChatSocketExchange::Timing exchange = {};  // each socket exchange
    };

    explicit ChatManager(QObject *parent = nullptr);
    ChatManager(const Timing &timing, QObject *parent = nullptr);

    const QList<FloopContact> &contacts() const { return m_contacts; }
    const QList<FamMember> &famMembers() const { return m_famMembers; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    // Starts one chat-list download; the outcome arrives later on the published state.
    void fetchContacts(const QString &password);
    // The family circle has no server behaviour in this program: these leave
    // famMembers empty.
    void fetchFam(const QString &password);
    void addToFam(const QString &friendId, const QString &relationship, const QString &username,
                  const QString &password);
    void removeFromFam(const QString &friendId, const QString &password);

    // Socket exchanges: each opens its own socket. Completions run once, queued on
    // the main thread (synchronously only when no socket URL can be formed).
    void createGroupChat(const QStringList &participantIds, const QString &name, const QString &password,
                         std::function<void(std::optional<QString>)> completion);
    void sendMessage(const QString &roomId, const QString &content, const QString &password,
                     std::function<void(bool)> completion = {});
    void sendCallLink(const QString &roomId, const QString &callURL, const QString &password,
                      const QString &hostUsername);
    void sendCallLinkToUser(const QString &userId, const QString &callURL, const QString &password,
                            const QString &hostUsername);
    // `completion` (optional) learns whether the message went out.
    void sendNimboNotification(const QString &message, const QString &password,
                               std::function<void(bool)> completion = {});

    // The invitation text posted with a call link.
    static QString callLinkText(const QString &hostUsername, const QString &callURL);

    // Outcome of a chat-list reply body: the contacts, or the error text.
    struct ListOutcome {
        std::optional<QList<FloopContact>> contacts;
        QString error;
    };
    static ListOutcome parseChatList(const QByteArray &body);
    // What `errorMessage` says when the chat list could not be had: why, as far
    // as the reply tells (the body's shape alone cannot tell an expired
    // session from a server fault).
    static const QString signInAgainText;   // 401, 403
    static const QString noConnectionText;  // no whole reply
    static const QString unreadableText;    // a 2xx reply that is no chat list
    static QString serverFailedText(int status);   // 5xx
    static QString requestRefusedText(int status); // any other status

signals:
    void contactsChanged();
    void famMembersChanged();
    void isLoadingChanged();
    void errorMessageChanged();

private:
    QCoro::Task<> fetchList(QNetworkRequest request);
    void handleListReply(const HttpReply &reply);
    void setLoading(bool loading);
    void setErrorMessage(const std::optional<QString> &message);

    Timing m_timing;
    QList<FloopContact> m_contacts;
    QList<FamMember> m_famMembers;
    bool m_isLoading = false;
    std::optional<QString> m_errorMessage;
};
