/*
 * Declares the requests that sign a user in by one-time code or by password, renew a session and
 * end it. A caller awaits the task and then branches on the kind of the AuthResult. signOut is the
 * exception: its task carries no value, so its caller learns nothing about the outcome.
 */
#pragma once
#include "Http.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>
#include <QCoro/QCoroTask>

// Client of the sign-in service. Keeps no state: every operation is one request
// and one AuthResult. Calls may overlap.
class SupabaseAuth {
public:
    struct User {
        QString id;
        std::optional<QString> email;
        std::optional<QString> phone;
        static std::optional<User> fromJson(const QJsonValue &v);
        QJsonObject toJson() const;
    };
    struct Session {
        QString access_token;
        QString refresh_token;
        std::optional<qint64> expires_in;
        std::optional<QString> token_type;
        std::optional<User> user;
        static std::optional<Session> fromJson(const QByteArray &body);
        QJsonObject toJson() const;
    };
    struct AuthError {
        std::optional<QString> error;
        std::optional<QString> error_description;
        std::optional<QString> msg;
        static std::optional<AuthError> fromJson(const QByteArray &body);
    };
    // A tagged value: kind tells which other member counts, and the factories leave the rest
    // empty. A default-constructed result is a Failure with an empty message, so one that was
    // never filled in cannot pass for a signed-in session.
    struct AuthResult {
        enum class Kind { Session, Failure, Accepted };
        Kind kind = Kind::Failure;
        Session session;  // for Kind::Session
        QString message;  // for Kind::Failure
        // The braces fill kind, session and message in declaration order, so reordering those
        // members breaks the three factories.
        static AuthResult makeSession(Session s) { return {Kind::Session, std::move(s), {}}; }
        static AuthResult failure(QString m) { return {Kind::Failure, {}, std::move(m)}; }
        static AuthResult accepted() { return {Kind::Accepted, {}, {}}; }
        bool isSession() const { return kind == Kind::Session; }
        bool isFailure() const { return kind == Kind::Failure; }
        bool isAccepted() const { return kind == Kind::Accepted; }
    };

    // Arguments are taken by value because a coroutine keeps its own copies across suspension; a
    // reference could outlive the caller's string.
    QCoro::Task<AuthResult> signInWithOTPEmail(QString email);
    QCoro::Task<AuthResult> signInWithOTPPhone(QString phone);
    QCoro::Task<AuthResult> verifyOTPEmail(QString email, QString code);
    QCoro::Task<AuthResult> verifyOTPPhone(QString phone, QString code);
    QCoro::Task<AuthResult> signInWithPassword(QString email, QString password);
    QCoro::Task<AuthResult> refreshSession(QString refreshToken);
    QCoro::Task<void> signOut(QString accessToken);

    // The service's message: error_description, msg, error, "Unknown auth error";
    // a body that is no error object is its own message (none when not UTF-8).
    static std::optional<QString> parseError(const std::optional<QByteArray> &data);
    static QString baseUrl();

private:
    QCoro::Task<HttpReply> post(QString path, QJsonObject body);
    static AuthResult codeReply(const HttpReply &reply);
    static AuthResult sessionReply(const HttpReply &reply, const QString &fallbackPrefix);
};
