/*
 * Downloads the chat list over HTTP and turns it into contacts, and sends room requests, messages
 * and call links over short-lived sockets. A list download runs from fetchContacts through a
 * coroutine to handleListReply, which sorts the reply into contacts or an error text and publishes
 * it through signals. Socket work is handed to ChatSocketExchange, which runs on independently of
 * the manager. Writing to a user takes two exchanges in a row: the first yields a room id, the
 * second posts the text into that room.
 */
#include "ChatManager.h"

#include "Endpoints.h"
#include "Http.h"
#include "Json.h"
#include "Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <utility>

namespace {
const QString kComponent = QStringLiteral("ChatManager");

// A direct chat takes its identity from the recipient, a group from the room itself. Returns
// nothing for a chat without a room id, of another type, direct without a recipient, or with an
// empty contact id; the caller then leaves it out. A direct contact without a full name shows its
// username.
std::optional<FloopContact> contactFromChat(const QJsonObject &chat)
{
    const QString type = Json::string(chat, QStringLiteral("type"));
    const auto roomId = Json::optString(chat, QStringLiteral("room_id"));
    if (!roomId)
        return std::nullopt;
    FloopContact c;
    const auto recipient = Json::optObject(chat, QStringLiteral("recipient"));
    if (type == QLatin1String("direct") && recipient) {
        c.id = Json::string(*recipient, QStringLiteral("id"));
        c.username = Json::string(*recipient, QStringLiteral("username"));
        c.fullName = Json::optString(*recipient, QStringLiteral("full_name")).value_or(c.username);
        c.pfpUrl = Json::optString(*recipient, QStringLiteral("pfp_url"));
    } else if (type == QLatin1String("group")) {
        c.id = *roomId;
        c.fullName = Json::optString(chat, QStringLiteral("name")).value_or(QStringLiteral("Group Chat"));
        const QJsonArray participants = Json::array(chat, QStringLiteral("participants"));
        // The group borrows the first participant's picture, but only when the list is non-empty
        // and holds nothing but objects; one stray value such as a number leaves the group without
        // a picture.
        bool allObjects = !participants.isEmpty();
        for (const QJsonValue &p : participants)
            allObjects = allObjects && p.isObject();
        if (allObjects)
            c.pfpUrl = Json::optString(participants.first().toObject(), QStringLiteral("pfp_url"));
    } else {
        return std::nullopt;
    }
    if (c.id.isEmpty())
        return std::nullopt;
    c.roomId = *roomId;
    if (const auto last = Json::optObject(chat, QStringLiteral("last_message"))) {
        c.lastMessage = Json::optString(*last, QStringLiteral("content"));
        c.lastMessageDate = Json::optString(*last, QStringLiteral("created_at"));
    }
    return c;
}
} // namespace

ChatManager::ChatManager(QObject *parent) : ChatManager(Timing{}, parent) {}

ChatManager::ChatManager(const Timing &timing, QObject *parent) : QObject(parent), m_timing(timing) {}

// Failure shows as an unset `contacts`, so an empty `chats` array is a success with an empty list.
// An entry that is not an object fails the whole list, while an object that gives no contact is
// skipped: two objects, one lacking `room_id`, can yield one contact, but an object and a number
// yield the format error.
ChatManager::ListOutcome ChatManager::parseChatList(const QByteArray &body)
{
    if (body.isEmpty())
        return {std::nullopt, QStringLiteral("No data received")};
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return {std::nullopt, QStringLiteral("Parse error: ") + error.errorString()};
    const QString unexpected = QStringLiteral("Unexpected response format");
    if (!doc.isObject())
        return {std::nullopt, unexpected};
    const auto chats = Json::optArray(doc.object(), QStringLiteral("chats"));
    if (!chats)
        return {std::nullopt, unexpected};
    QList<FloopContact> contacts;
    for (const QJsonValue &v : *chats) {
        if (!v.isObject())
            return {std::nullopt, unexpected};
        if (auto c = contactFromChat(v.toObject()))
            contacts.append(std::move(*c));
    }
    return {contacts, QString()};
}

void ChatManager::fetchContacts(const QString &password)
{
    if (password.isEmpty())
        return;
    setLoading(true);
    // A successful reply does not touch the error message, so the old one has to be cleared here.
    setErrorMessage(std::nullopt);

    QUrl url(Endpoints::current().platformApi + QStringLiteral("/chat"));
    url.setQuery(QStringLiteral("page_size=50"));
    QNetworkRequest request = Http::request(url, m_timing.listTimeoutMs);
    request.setRawHeader("Authorization", "Bearer " + password.toUtf8());
    fetchList(request);
}

// The request is taken by value because the coroutine goes on after fetchContacts has returned and
// its local request is gone.
QCoro::Task<> ChatManager::fetchList(QNetworkRequest request)
{
    QPointer<ChatManager> self(this);
    QCoro::Task<HttpReply> sending = Http::get(request);
    const HttpReply reply = co_await sending;
    // The reply outlives a manager that is gone; it then changes nothing.
    if (self)
        handleListReply(reply);
}

const QString ChatManager::signInAgainText = QStringLiteral("Session expired \u2014 please sign in again");
const QString ChatManager::noConnectionText = QStringLiteral("No connection to the server");
const QString ChatManager::unreadableText = QStringLiteral("The contact list could not be read");

QString ChatManager::serverFailedText(int status)
{
    return QStringLiteral("The server failed (HTTP %1)").arg(status);
}

QString ChatManager::requestRefusedText(int status)
{
    return QStringLiteral("The server refused the request (HTTP %1)").arg(status);
}

// The order of the tests matters: 401 and 403 must come before the refused case, which would
// otherwise take them, and the body is parsed only for a successful status. So 403 asks for a new
// sign-in, 503 reads as a server failure and 404 as a refusal. A failure keeps the contacts from
// the last good download.
void ChatManager::handleListReply(const HttpReply &reply)
{
    ListOutcome outcome;
    QString detail;
    if (!reply.hasResponse) {
        outcome.error = noConnectionText;
        detail = reply.errorString;
    } else if (reply.status == 401 || reply.status == 403) {
        outcome.error = signInAgainText;
    } else if (reply.status >= 500) {
        outcome.error = serverFailedText(reply.status);
    } else if (!reply.isSuccess()) {
        outcome.error = requestRefusedText(reply.status);
    } else {
        outcome = parseChatList(reply.body);
        // The parser's precise reason goes to the log and the general text takes its place for the
        // user. An empty body with status 200 logs "No data received" and shows unreadableText.
        if (!outcome.contacts)
            detail = std::exchange(outcome.error, unreadableText);
    }
    if (!outcome.contacts)
        Log::line(kComponent, QStringLiteral("chat list failed: status=%1 %2").arg(reply.status).arg(detail));

    // Observers see the loading flag drop first and the outcome on a later turn.
    setLoading(false);
    QPointer<ChatManager> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, outcome] {
            if (!self)
                return;
            if (outcome.contacts) {
                self->m_contacts = *outcome.contacts;
                emit self->contactsChanged();
            } else {
                self->setErrorMessage(outcome.error);
            }
        },
        Qt::QueuedConnection);
}

void ChatManager::setLoading(bool loading)
{
    m_isLoading = loading;
    emit isLoadingChanged();
}

void ChatManager::setErrorMessage(const std::optional<QString> &message)
{
    m_errorMessage = message;
    emit errorMessageChanged();
}

void ChatManager::fetchFam(const QString &) {}
void ChatManager::addToFam(const QString &, const QString &, const QString &, const QString &) {}
void ChatManager::removeFromFam(const QString &, const QString &) {}

void ChatManager::createGroupChat(const QStringList &participantIds, const QString &name, const QString &password,
                                  std::function<void(std::optional<QString>)> completion)
{
    // Without a usable socket URL there is no exchange to report later, so the completion is told
    // at once, before this method returns.
    const auto url = ChatSocketExchange::socketUrl(password);
    if (!url) {
        if (completion)
            completion(std::nullopt);
        return;
    }
    ChatSocketExchange::startRoom(*url, password, ChatSocketExchange::roomStartFrame(participantIds, name),
                                  m_timing.exchange, std::move(completion));
}

void ChatManager::sendMessage(const QString &roomId, const QString &content, const QString &password,
                              std::function<void(bool)> completion)
{
    const auto url = ChatSocketExchange::socketUrl(password);
    if (!url) {
        Log::line(kComponent, QStringLiteral("sendMessage: invalid WS URL"));
        if (completion)
            completion(false);
        return;
    }
    Log::line(kComponent, QStringLiteral("sendMessage: connecting to WS for room=") + roomId.left(12)
                              + QStringLiteral("..."));
    ChatSocketExchange::startMessage(*url, password, roomId, ChatSocketExchange::messageSendFrame(roomId, content),
                                     m_timing.exchange, std::move(completion));
}

// An empty host name becomes "Someone"; the link stands after a blank line.
QString ChatManager::callLinkText(const QString &hostUsername, const QString &callURL)
{
    const QString host = hostUsername.isEmpty() ? QStringLiteral("Someone") : hostUsername;
    return host
        + QStringLiteral(" wants to connect and chat with you on floop-grip \u2014 it's a video calling tool for floop "
                         "users, plus way more. floop-grip is the future of agentic social media. have your first "
                         "call now.")
        + QStringLiteral("\n\n") + callURL;
}

void ChatManager::sendCallLink(const QString &roomId, const QString &callURL, const QString &password,
                               const QString &hostUsername)
{
    // No completion is passed, so a failed send shows up only in the log.
    sendMessage(roomId, callLinkText(hostUsername, callURL), password);
}

void ChatManager::sendCallLinkToUser(const QString &userId, const QString &callURL, const QString &password,
                                     const QString &hostUsername)
{
    // A room with the user as its only listed participant and no name stands for the direct chat.
    // The room id arrives later, when the manager may be gone, hence the guarded pointer; the link
    // is then posted through a second socket. A failure is logged and not reported to the caller.
    QPointer<ChatManager> self(this);
    createGroupChat(QStringList{userId}, QString(), password,
                    [self, userId, callURL, password, hostUsername](std::optional<QString> roomId) {
                        if (!roomId || !self) {
                            Log::line(kComponent,
                                      QStringLiteral("sendCallLinkToUser failed: could not resolve direct room for "
                                                     "userId=")
                                          + userId);
                            return;
                        }
                        self->sendCallLink(*roomId, callURL, password, hostUsername);
                    });
}

void ChatManager::sendNimboNotification(const QString &message, const QString &password,
                                        std::function<void(bool)> completion)
{
    // Takes the same two steps as sendCallLinkToUser, with the agent's account as the participant.
    // The completion gets false when no room id came or the manager is gone, and otherwise the
    // result of the second exchange.
    QPointer<ChatManager> self(this);
    createGroupChat(QStringList{Endpoints::current().agentAccountId}, QString(), password,
                    [self, message, password, completion](std::optional<QString> roomId) {
                        if (!roomId || !self) {
                            Log::line(kComponent,
                                      QStringLiteral("sendNimboNotification: could not resolve Nimbo DM room"));
                            if (completion)
                                completion(false);
                            return;
                        }
                        self->sendMessage(*roomId, message, password, completion);
                    });
}
