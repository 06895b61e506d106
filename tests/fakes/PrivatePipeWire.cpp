#include "PrivatePipeWire.h"

#include "HelperProcess.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

PrivatePipeWire::~PrivatePipeWire() { stop(); }

QString PrivatePipeWire::executable() { return QStandardPaths::findExecutable(QStringLiteral("pipewire")); }

bool PrivatePipeWire::start(const QString &runtimeFolder, QString *error)
{
    const QString pipewire = executable();
    if (pipewire.isEmpty()) {
        *error = QStringLiteral("pipewire is not installed");
        return false;
    }
    const QString socket = QDir(runtimeFolder).filePath(QStringLiteral("pipewire-0"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder);
    env.remove(QStringLiteral("PIPEWIRE_RUNTIME_DIR"));
    env.remove(QStringLiteral("PIPEWIRE_REMOTE"));
    m_daemon.setProcessEnvironment(env);
    m_daemon.setProcessChannelMode(QProcess::MergedChannels);
    HelperProcess::dieWithTest(m_daemon);
    m_daemon.start(pipewire, {});
    if (!m_daemon.waitForStarted(5000)) {
        *error = m_daemon.errorString();
        return false;
    }
    const bool settled = QTest::qWaitFor(
        [&] { return QFileInfo::exists(socket) || m_daemon.state() == QProcess::NotRunning; }, 10000);
    if (m_daemon.state() != QProcess::Running) {
        *error = QString::fromLocal8Bit(m_daemon.readAll());
        return false;
    }
    if (!settled) {
        *error = QStringLiteral("the daemon did not open its socket");
        return false;
    }
    return true;
}

void PrivatePipeWire::stop() { HelperProcess::end(m_daemon); }
