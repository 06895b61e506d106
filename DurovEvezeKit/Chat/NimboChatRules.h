#pragma once
#include "NimboChatMessage.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

// Which platform chat messages a wish conversation shows, whose they are and
// under which name. `agentAccountId` is the platform user whose messages are
// the agent's.
class NimboChatRules {
public:
    // A fetched conversation: noise dropped, the agent recognised also by the
    // way it writes, then ordered by time stamp (equal ones keep their order).
    static QList<NimboChatMessage> conversation(const QList<QJsonObject> &messages, const QString &agentAccountId);
    // One message as it arrives live: only system lines and membership notices
    // are dropped, and only the agent's account makes a message the agent's.
    static std::optional<NimboChatMessage> liveMessage(const QJsonObject &message, const QString &agentAccountId);
    // The message object a live frame carries: its "data" when that is an object, else the frame.
    static QJsonObject liveMessageObject(const QJsonObject &frame);
};
