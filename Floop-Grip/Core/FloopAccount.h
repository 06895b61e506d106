#pragma once
#include "FloopProfile.h"
#include "FloopUserResult.h"
#include "SupabaseAuth.h"

#include <QList>
#include <QObject>
#include <QString>
#include <optional>
#include <QCoro/QCoroTask>

class QNetworkRequest;

// The signed-in user's platform account: the session's tokens (in the token
// store), the user's identity (in the settings), the state the sign-in screens
// and the main view show, and the profile, search and follow calls.
//
// One instance for the whole run, made by the application and handed to every
// component that needs the user. It lives on the main thread; call its
// operations there. Every published member has its own change signal, emitted
// after the value changed.
class FloopAccount : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString username READ username NOTIFY usernameChanged)
    Q_PROPERTY(QString userid READ userid NOTIFY useridChanged)
    Q_PROPERTY(bool onboardingComplete READ onboardingComplete WRITE setOnboardingComplete NOTIFY onboardingCompleteChanged)
    Q_PROPERTY(qint64 followingCount READ followingCount NOTIFY followingCountChanged)
    Q_PROPERTY(qint64 followerCount READ followerCount NOTIFY followerCountChanged)
    Q_PROPERTY(bool isAuthenticating READ isAuthenticating NOTIFY isAuthenticatingChanged)
    Q_PROPERTY(bool sessionExpired READ sessionExpired NOTIFY sessionExpiredChanged)

public:
    static inline const QString legacyPasswordKey = QStringLiteral("zoderidez_password");
    static inline const QString usernameKey = QStringLiteral("zoderidez_username");
    static inline const QString useridKey = QStringLiteral("zoderidez_userid");
    static inline const QString onboardingCompleteKey = QStringLiteral("zoderidez_onboarding_complete");

    explicit FloopAccount(QObject *parent = nullptr);

    // Settings, read through at every access.
    QString legacyPassword() const;
    QString username() const;
    QString userid() const;
    bool onboardingComplete() const;
    void setOnboardingComplete(bool complete);

    // Published state.
    const std::optional<FloopProfile> &profile() const { return m_profile; }
    qint64 followingCount() const { return m_followingCount; }
    qint64 followerCount() const { return m_followerCount; }
    const std::optional<QString> &authError() const { return m_authError; }
    void setAuthError(const std::optional<QString> &error);
    bool isAuthenticating() const { return m_isAuthenticating; }
    bool sessionExpired() const { return m_sessionExpired; }

    SupabaseAuth &supabase() { return m_supabase; }

    // The bearer token of every platform call, read afresh at each use.
    QString accessToken() const;
    bool isLoggedIn() const { return !accessToken().isEmpty(); }
    bool isAccessTokenExpired() const;

    // The access-token rule for components that do not hold the account: the
    // token store's access token when it is not empty, else the legacy token.
    static QString currentAccessToken();
    // A JSON Web Token is expired when it cannot be read or its "exp" is before
    // `nowSeconds` (seconds since 1970, with fractions).
    static bool isTokenExpired(const QString &token, double nowSeconds);

    QCoro::Task<bool> sendOTPEmail(QString email);
    QCoro::Task<bool> sendOTPPhone(QString phone);
    // With an e-mail address (even an empty one) the phone number is ignored.
    QCoro::Task<bool> verifyOTP(std::optional<QString> email, std::optional<QString> phone, QString code);
    QCoro::Task<bool> signInWithPassword(QString email, QString password);
    // Refreshes whenever a refresh token is stored, expired or not. Refreshes
    // never overlap: a call made while one is under way waits for it and takes
    // its outcome (the refresh token it would send is the one being replaced).
    QCoro::Task<void> refreshSessionIfNeeded();
    // Clears the local session at once; the server is told in the background.
    void signOut();

    QCoro::Task<bool> fetchProfile();
    // Empty for fewer than two user-perceived characters and on any failure.
    QCoro::Task<QList<FloopUserResult>> searchUsers(QString query);
    QCoro::Task<bool> followUser(QString userId);

signals:
    void usernameChanged();
    void useridChanged();
    void onboardingCompleteChanged();
    void profileChanged();
    void followingCountChanged();
    void followerCountChanged();
    void authErrorChanged();
    void isAuthenticatingChanged();
    void sessionExpiredChanged();
    // The session refresh under way has ended, whatever its outcome.
    void sessionRefreshEnded();
    // The user signed out; the local session is gone.
    void signedOut();

private:
    enum class SignInKind { CodeRequest, SessionRequest };

    // Moves a token left in the settings by an earlier version into the token store.
    static void migrateLegacyToken();
    static std::optional<QString> refreshToken();

    QCoro::Task<bool> finishSignIn(QCoro::Task<SupabaseAuth::AuthResult> call, SignInKind kind);
    void beginSignIn();
    void storeSession(const SupabaseAuth::Session &session);
    // One refresh with `token`, or, while one is under way, a wait for it;
    // true when it stored a new session.
    QCoro::Task<bool> refreshOnce(QString token, bool reportFailure);
    QCoro::Task<bool> fetchProfileOnce(bool mayRefresh);
    bool applyProfileReply(const QByteArray &body);

    void setUsername(const QString &value);
    void setUserid(const QString &value);
    void setProfile(const std::optional<FloopProfile> &profile);
    void setFollowingCount(qint64 count);
    void setFollowerCount(qint64 count);
    void setAuthenticating(bool on);
    void setSessionExpired(bool expired);

    std::optional<FloopProfile> m_profile;
    qint64 m_followingCount = 0;
    qint64 m_followerCount = 0;
    std::optional<QString> m_authError;
    bool m_isAuthenticating = false;
    SupabaseAuth m_supabase;
    bool m_sessionExpired = false;
    bool m_refreshing = false;
    bool m_lastRefreshStored = false;
};
