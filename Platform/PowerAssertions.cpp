/*
 * Turns a request to hold off sleep into an inhibition held by a bus service, and keeps what is
 * needed to undo it in one table under a new id. Creating asks the service first and adds an entry
 * only once that is granted. Releasing takes the entry out and then closes its descriptor or sends
 * its cookie back. The table and the id counter are shared by all callers and have no lock. Bus
 * calls block the calling thread, each for at most busTimeoutMs.
 */
#include "PowerAssertions.h"

#include "Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QHash>
#include <fcntl.h>
#include <unistd.h>

namespace {
// The type decides which of the other two fields counts; the unused one keeps its default.
struct Held {
    PowerAssertions::Type type;
    int fd = -1;       // login1 inhibitor
    quint32 cookie = 0; // screen saver inhibition
};

QHash<quint32, Held> &held()
{
    static QHash<quint32, Held> table;
    return table;
}

// Zero is passed over because create() returns it for a refusal. After 4294967295 the counter
// wraps to 0 and the loop goes on to 1, or to 2 if 1 is still held.
quint32 nextId()
{
    static quint32 counter = 0;
    do
        ++counter;
    while (counter == 0 || held().contains(counter));
    return counter;
}

void log(const QString &message) { Log::line(QStringLiteral("PowerAssertions"), message); }

QString errorText(const QDBusMessage &reply)
{
    return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

// The caller owns the returned descriptor and must close it to end the inhibition. It is numbered
// 3 or higher, clear of the standard streams, and closes on exec: a child program that inherited
// it would keep the inhibitor alive after release().
std::optional<int> inhibitIdle(const QString &name)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        log(QStringLiteral("No system bus: idle system sleep is not held off"));
        return std::nullopt;
    }
    // The inhibitor exists only as a descriptor in the reply, so a bus that cannot carry one is
    // turned down before the call.
    if (!(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing)) {
        log(QStringLiteral("The system bus cannot pass file descriptors: idle system sleep is not held off"));
        return std::nullopt;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    // "idle" and not "sleep": a suspend the user asks for must still happen.
    call << QStringLiteral("idle") << QString::fromLatin1(PowerAssertions::who) << name << QStringLiteral("block");
    const QDBusMessage reply = bus.call(call, QDBus::Block, PowerAssertions::busTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        log(QStringLiteral("login1 refused the idle inhibitor: ") + errorText(reply));
        return std::nullopt;
    }
    const auto fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
    if (!fd.isValid()) {
        log(QStringLiteral("login1 answered the idle inhibitor without a file descriptor"));
        return std::nullopt;
    }
    // Our own copy: the reply's copy closes with the reply.
    const int own = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
        log(QStringLiteral("Could not keep the idle inhibitor open"));
        return std::nullopt;
    }
    return own;
}

QDBusMessage screenSaverCall(const QString &method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
                                          QStringLiteral("/org/freedesktop/ScreenSaver"),
                                          QStringLiteral("org.freedesktop.ScreenSaver"), method);
}

// An empty optional means refusal, which leaves every cookie value, 0 included, usable as a
// granted one.
std::optional<quint32> inhibitScreenSaver(const QString &name)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        log(QStringLiteral("No session bus: idle display sleep is not held off"));
        return std::nullopt;
    }
    QDBusMessage call = screenSaverCall(QStringLiteral("Inhibit"));
    call << QString::fromLatin1(PowerAssertions::who) << name;
    const QDBusMessage reply = bus.call(call, QDBus::Block, PowerAssertions::busTimeoutMs);
    // The type is checked because toUInt() would turn an unsuitable answer into 0, which would
    // then pass for a cookie.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1
        || reply.arguments().first().metaType() != QMetaType::fromType<uint>()) {
        log(QStringLiteral("The screen saver refused the inhibition: ") + errorText(reply));
        return std::nullopt;
    }
    return reply.arguments().first().toUInt();
}
} // namespace

quint32 PowerAssertions::create(Type type, const QString &name)
{
    Held h{type};
    if (type == Type::preventUserIdleSystemSleep) {
        const auto fd = inhibitIdle(name);
        if (!fd)
            return 0;
        h.fd = *fd;
    } else {
        const auto cookie = inhibitScreenSaver(name);
        if (!cookie)
            return 0;
        h.cookie = *cookie;
    }
    const quint32 id = nextId();
    held().insert(id, h);
    return id;
}

bool PowerAssertions::release(quint32 id)
{
    const auto it = held().constFind(id);
    if (it == held().constEnd())
        return false;
    // Copied before the erase, which ends the life of the entry the iterator points to.
    const Held h = *it;
    held().erase(it);
    if (h.type == Type::preventUserIdleSystemSleep) {
        ::close(h.fd);
        return true;
    }
    QDBusMessage call = screenSaverCall(QStringLiteral("UnInhibit"));
    call << h.cookie;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, busTimeoutMs);
    // The entry is already gone, so a failed call is only logged and the id still counts as
    // released; a second release of it returns false.
    if (reply.type() != QDBusMessage::ReplyMessage)
        log(QStringLiteral("The screen saver did not take back the inhibition: ") + errorText(reply));
    return true;
}

int PowerAssertions::heldCount() { return int(held().size()); }
