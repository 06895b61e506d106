/*
 * Maps the platform's message objects to chat records, either a whole fetched list through
 * conversation() or one object through liveMessage(). Both read the members through Json helpers
 * with defaults and share the tests for membership notices and for the agent's account, but they
 * filter and attribute differently, so a rule changed in one does not reach the other. Nothing is
 * kept between calls, and duplicates are not removed.
 */
#include "NimboChatRules.h"

#include "Json.h"
#include "NimboEmoji.h"

#include <QRegularExpression>
#include <QUuid>
#include <algorithm>

namespace {
const QString kAgentName = QStringLiteral("Nimbo");

bool isMembershipNotice(const QString &content)
{
    // The phrases are matched anywhere in the text and by exact case.
    return content.contains(QLatin1String("joined the group")) || content.contains(QLatin1String("was added"))
        || content.contains(QLatin1String("left the group"));
}

// Short runs of bare letters and digits are IDs and codes the platform posts, not talk.
bool isBareCode(const QString &content)
{
    static const QRegularExpression lettersAndDigits(QStringLiteral("^[A-Za-z0-9]+$"));
    // "yes" counts as a code but "yes!" does not, nor does anything with a space in it; 29
    // characters still match, 30 no longer do.
    return content.size() < 30 && lettersAndDigits.match(content).hasMatch();
}

bool writtenByAgent(const QString &content)
{
    static const QString prefixes[] = {NimboEmoji::agent(), QStringLiteral("Hey @"), QStringLiteral("\u274C"),
                                       QStringLiteral("\U0001F6D1"), QStringLiteral("\u2705")};
    // A mark counts only at the very start of the text, while "Wish granted" below counts anywhere
    // in it.
    for (const QString &p : prefixes)
        if (content.startsWith(p))
            return true;
    return content.contains(QLatin1String("Wish granted"));
}

bool isAgentAccount(const std::optional<QString> &userId, const QString &agentAccountId)
{
    // Without the empty check, an unknown agent account would match a message whose user_id is an
    // empty string.
    return userId && !agentAccountId.isEmpty() && *userId == agentAccountId;
}

// A message without an ID gets a new one on each call, so the same message read twice cannot be
// matched by ID.
QString idOrFresh(const QJsonObject &o)
{
    if (auto id = Json::optString(o, QStringLiteral("id")))
        return *id;
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}
} // namespace

QList<NimboChatMessage> NimboChatRules::conversation(const QList<QJsonObject> &messages,
                                                     const QString &agentAccountId)
{
    QList<NimboChatMessage> out;
    for (const QJsonObject &o : messages) {
        const QString content = Json::string(o, QStringLiteral("content"));
        // The content_type spelling wins over contentType, and a message with neither counts as
        // "text".
        const QString type = Json::optString(o, QStringLiteral("content_type"))
                                 .value_or(Json::string(o, QStringLiteral("contentType"), QStringLiteral("text")));
        if (content.isEmpty())
            continue;
        if (type != QLatin1String("text") && type != QLatin1String("floop"))
            continue;
        if (isBareCode(content) || isMembershipNotice(content))
            continue;

        NimboChatMessage m;
        m.content = content;
        const auto userId = Json::optString(o, QStringLiteral("user_id"));
        m.isNimbo = isAgentAccount(userId, agentAccountId) || writtenByAgent(content);
        // The agent's messages carry the fixed name whatever username they came with.
        if (m.isNimbo)
            m.senderName = kAgentName;
        else
            m.senderName = Json::optString(o, QStringLiteral("username"))
                               .value_or(Json::string(o, QStringLiteral("full_name"), QStringLiteral("You")));
        m.id = idOrFresh(o);
        m.timestamp = Json::optString(o, QStringLiteral("created_at"))
                          .value_or(Json::string(o, QStringLiteral("timestamp")));
        out.append(m);
    }
    // Text order is time order for ISO-8601 stamps; a missing stamp sorts first.
    std::stable_sort(out.begin(), out.end(),
                     [](const NimboChatMessage &a, const NimboChatMessage &b) { return a.timestamp < b.timestamp; });
    return out;
}

std::optional<NimboChatMessage> NimboChatRules::liveMessage(const QJsonObject &message, const QString &agentAccountId)
{
    const auto content = Json::optString(message, QStringLiteral("content"));
    if (!content || content->isEmpty())
        return std::nullopt;
    // Any type other than "system" passes here, whereas conversation() admits only "text" and
    // "floop". Bare codes pass as well.
    if (Json::string(message, QStringLiteral("content_type"), QStringLiteral("text")) == QLatin1String("system"))
        return std::nullopt;
    if (isMembershipNotice(*content))
        return std::nullopt;

    NimboChatMessage m;
    m.content = *content;
    const auto userId = Json::optString(message, QStringLiteral("user_id"));
    m.isNimbo = isAgentAccount(userId, agentAccountId);
    m.senderName = m.isNimbo ? kAgentName : Json::string(message, QStringLiteral("username"), QStringLiteral("You"));
    m.id = idOrFresh(message);
    // Only created_at is read here, without the "timestamp" fallback of conversation().
    m.timestamp = Json::string(message, QStringLiteral("created_at"));
    return m;
}

QJsonObject NimboChatRules::liveMessageObject(const QJsonObject &frame)
{
    return Json::optObject(frame, QStringLiteral("data")).value_or(frame);
}
