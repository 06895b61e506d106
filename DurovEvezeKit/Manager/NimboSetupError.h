/*
 * Carries a setup failure as a kind and a detail message, made through one factory per kind and
 * readable as Qt text or through std::exception.
 */
#pragma once
#include <QByteArray>
#include <QString>
#include <exception>

// What the agent setup throws; errorDescription() is shown to the user.
class NimboSetupError : public std::exception {
public:
    enum class Kind { cloneFailed, npmFailed, plistFailed };

    NimboSetupError(Kind kind, const QString &message);
    static NimboSetupError cloneFailed(const QString &m) { return {Kind::cloneFailed, m}; }
    static NimboSetupError npmFailed(const QString &m) { return {Kind::npmFailed, m}; }
    static NimboSetupError plistFailed(const QString &m) { return {Kind::plistFailed, m}; }

    Kind kind() const { return m_kind; }
    QString message() const { return m_message; }
    QString errorDescription() const;
    QString localizedDescription() const { return errorDescription(); }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    Kind m_kind;
    QString m_message;
    // Members are initialised in this order, and m_what is built by errorDescription(), which
    // reads the two above it, so it must stay last.
    QByteArray m_what;
};
