/*
 * Runs the account's sign-in, token, profile, search and follow operations as coroutines that
 * suspend at network calls. Tokens go through KeychainHelper and identity through Settings, while
 * profile, counts and progress flags are members whose setters emit change signals. The sign-in
 * calls share beginSignIn and finishSignIn, which hands a received session to storeSession. A
 * profile request refused with 401 or 403, and each follow, goes through refreshOnce, where
 * m_refreshing lets one refresh run and makes other callers wait for its signal. Code that touches
 * members after a wait first checks a QPointer, since the account may be destroyed meanwhile.
 */
#include "FloopAccount.h"

#include "Endpoints.h"
#include "Http.h"
#include "Json.h"
#include "KeychainHelper.h"
#include "Log.h"
#include "Settings.h"
#include "Text.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaObject>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <QCoro/QCoroSignal>

// GCC 12 cannot keep string literals or initializer lists alive across co_await,
// so every text and body the coroutines below need is made by a plain function.
namespace {
const QString kAccountComponent = QStringLiteral("FloopAccount");
const QString kFollowComponent = QStringLiteral("followUser");

QString noAddressMessage() { return QStringLiteral("No email or phone provided"); }
QString notLoggedInMessage() { return QStringLiteral("Not logged in"); }
QString sessionExpiredMessage() { return QStringLiteral("Session expired \u2014 please sign in again"); }
QString networkErrorMessage(const QString &description) { return QStringLiteral("Network error: ") + description; }

// A body that is empty or fails strict decoding adds nothing, so status 500 then gives just "Could
// not load profile (HTTP 500)". Otherwise at most 80 graphemes of it follow the dash, cut between
// whole characters.
QString profileStatusMessage(int status, const QByteArray &body)
{
    QString m = QStringLiteral("Could not load profile (HTTP %1)").arg(status);
    const QString text = Text::decodeUtf8Strict(body).value_or(QString());
    if (!text.isEmpty())
        m += QStringLiteral(" \u2014 ") + Text::graphemePrefix(text, 80);
    return m;
}

QString refreshFailedLine(const QString &message) { return QStringLiteral("token refresh failed: ") + message; }
QString followErrorLine(const QString &description) { return QStringLiteral("error: ") + description; }
QString followFailedLine(int status, const QByteArray &body)
{
    return QStringLiteral("failed: status=%1 body=").arg(status)
        + Text::graphemePrefix(Text::decodeUtf8Strict(body).value_or(QString()), 200);
}

QNetworkRequest platformRequest(const QUrl &url, const QString &token)
{
    QNetworkRequest r = Http::request(url);
    r.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return r;
}

QUrl platformUrl(const QString &path) { return QUrl(Endpoints::current().platformApi + path); }

QUrl searchUrl(const QString &query)
{
    // The query travels as one query component: "&", "=", "+" and the rest are
    // encoded so the server reads back exactly what was typed.
    QUrl url = platformUrl(QStringLiteral("/user/search"));
    // Typing "C++ & co" gives "q=C%2B%2B%20%26%20co". The text is already encoded here, so
    // StrictMode is told to take it as it stands, without tolerant repair of percent signs.
    url.setQuery(QStringLiteral("q=") + QString::fromLatin1(QUrl::toPercentEncoding(query)), QUrl::StrictMode);
    return url;
}

QNetworkRequest followRequest(const QString &token)
{
    QNetworkRequest r = platformRequest(platformUrl(QStringLiteral("/user/follow")), token);
    r.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    return r;
}

QByteArray followBody(const QString &userId)
{
    QJsonObject o;
    o.insert(QStringLiteral("user_id"), userId);
    return Json::compact(o);
}

// Two kinds of bad element are treated differently. One that is not an object empties the whole
// result, which is why a full pass over the array comes before any conversion; an object that
// fromSearchElement turns down is merely left out.
QList<FloopUserResult> parseSearchReply(const QByteArray &body)
{
    QList<FloopUserResult> out;
    const auto obj = Json::parseObject(body);
    if (!obj)
        return out;
    const QJsonValue users = obj->value(QStringLiteral("users"));
    if (!users.isArray())
        return out;
    const QJsonArray items = users.toArray();
    for (const QJsonValue &item : items)
        if (!item.isObject())
            return {};
    for (const QJsonValue &item : items)
        if (const auto hit = FloopUserResult::fromSearchElement(item.toObject()))
            out.append(*hit);
    return out;
}

// Seconds with a fraction, the unit isTokenExpired compares with a token's "exp".
double nowSeconds() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

// Runs on its own: the account may be gone before the server answers.
QCoro::Task<void> signOutOnServer(QString accessToken)
{
    // The client and the token copy live in the coroutine's own frame, so nothing here reaches
    // back into the account while the request is pending.
    SupabaseAuth client;
    co_await client.signOut(accessToken);
}
} // namespace

FloopAccount::FloopAccount(QObject *parent)
    : QObject(parent)
{
    migrateLegacyToken();
}

// --- settings --------------------------------------------------------------

QString FloopAccount::legacyPassword() const { return Settings::string(legacyPasswordKey); }
QString FloopAccount::username() const { return Settings::string(usernameKey); }
QString FloopAccount::userid() const { return Settings::string(useridKey); }
bool FloopAccount::onboardingComplete() const { return Settings::boolean(onboardingCompleteKey, false); }

void FloopAccount::setOnboardingComplete(bool complete)
{
    // There is no cached member to compare with, so the old value must be read before the write.
    // The write happens even for an equal value; only the signal depends on a difference. The
    // username and userid setters work the same way.
    const bool before = onboardingComplete();
    Settings::setValue(onboardingCompleteKey, complete);
    if (before != complete)
        emit onboardingCompleteChanged();
}

void FloopAccount::setUsername(const QString &value)
{
    const QString before = username();
    Settings::setValue(usernameKey, value);
    if (before != value)
        emit usernameChanged();
}

void FloopAccount::setUserid(const QString &value)
{
    const QString before = userid();
    Settings::setValue(useridKey, value);
    if (before != value)
        emit useridChanged();
}

// --- published state -------------------------------------------------------

void FloopAccount::setProfile(const std::optional<FloopProfile> &profile)
{
    // An equal value returns before the assignment, so listeners hear only real changes and
    // callers can set state freely without checking it first. The other setters in this group keep
    // the same rule.
    if (m_profile == profile)
        return;
    m_profile = profile;
    emit profileChanged();
}

void FloopAccount::setFollowingCount(qint64 count)
{
    if (m_followingCount == count)
        return;
    m_followingCount = count;
    emit followingCountChanged();
}

void FloopAccount::setFollowerCount(qint64 count)
{
    if (m_followerCount == count)
        return;
    m_followerCount = count;
    emit followerCountChanged();
}

void FloopAccount::setAuthError(const std::optional<QString> &error)
{
    if (m_authError == error)
        return;
    m_authError = error;
    emit authErrorChanged();
}

void FloopAccount::setAuthenticating(bool on)
{
    if (m_isAuthenticating == on)
        return;
    m_isAuthenticating = on;
    emit isAuthenticatingChanged();
}

void FloopAccount::setSessionExpired(bool expired)
{
    if (m_sessionExpired == expired)
        return;
    m_sessionExpired = expired;
    emit sessionExpiredChanged();
}

// --- tokens ----------------------------------------------------------------

void FloopAccount::migrateLegacyToken()
{
    if (!Settings::contains(legacyPasswordKey))
        return;
    const QString legacy = Settings::string(legacyPasswordKey);
    const auto stored = KeychainHelper::get(KeychainHelper::accessTokenKey);
    // A stored token other than the legacy one wins the rule, so the legacy one
    // is dead weight. Otherwise the setting is only dropped once the token file
    // really holds it, so a failed save loses nothing at the next start.
    const bool storedWins = stored && !stored->isEmpty() && *stored != legacy;
    // The order of the conditions matters: the save runs only when there is a legacy token and no
    // different stored one, so it cannot overwrite a newer token. With legacy "A" and stored "B",
    // "B" stays and the setting goes; with nothing stored, "A" is saved first and the setting goes
    // only if that succeeded.
    if (legacy.isEmpty() || storedWins || KeychainHelper::set(legacy, KeychainHelper::accessTokenKey))
        Settings::remove(legacyPasswordKey);
}

QString FloopAccount::currentAccessToken()
{
    migrateLegacyToken();
    const auto stored = KeychainHelper::get(KeychainHelper::accessTokenKey);
    if (stored && !stored->isEmpty())
        return *stored;
    // Reached when the token store has no usable token, for example because the migration above
    // could not save it. The legacy setting then still carries the session.
    return Settings::string(legacyPasswordKey);
}

QString FloopAccount::accessToken() const { return currentAccessToken(); }

std::optional<QString> FloopAccount::refreshToken()
{
    return KeychainHelper::get(KeychainHelper::refreshTokenKey);
}

bool FloopAccount::isAccessTokenExpired() const { return isTokenExpired(accessToken(), nowSeconds()); }

// Reads the expiry out of the token's payload without checking the signature, so the answer says
// when the token runs out, not whether the server will accept it. Anything unreadable on the way
// counts as expired.
bool FloopAccount::isTokenExpired(const QString &token, double now)
{
    if (token.isEmpty())
        return true;
    // In "header.payload.signature" the payload is piece 1. Empty pieces are dropped, so "header."
    // yields one piece and counts as expired.
    const QStringList pieces = token.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (pieces.size() < 2)
        return true;
    QByteArray payload = pieces.at(1).toUtf8();
    // JSON Web Tokens leave out base64 padding. A payload of 38 characters gets two "=" here to
    // reach 40; one of 40 is left alone.
    while (payload.size() % 4 != 0)
        payload.append('=');
    const auto decoded = QByteArray::fromBase64Encoding(
        payload, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return true;
    const QJsonDocument doc = QJsonDocument::fromJson(*decoded);
    if (!doc.isObject())
        return true;
    const QJsonValue exp = doc.object().value(QStringLiteral("exp"));
    if (!exp.isDouble())
        return true;
    // The comparison is strict: with "exp" 1000 the token still counts as valid at 1000.0 and as
    // expired at 1000.5. No margin is allowed for clock differences or time in transit.
    return exp.toDouble() < now;
}

void FloopAccount::storeSession(const SupabaseAuth::Session &session)
{
    KeychainHelper::set(session.access_token, KeychainHelper::accessTokenKey);
    KeychainHelper::set(session.refresh_token, KeychainHelper::refreshTokenKey);
    // Without this, currentAccessToken could later fall back to a token older than this session.
    Settings::remove(legacyPasswordKey);
    // A fresh session ends any "expired" notice, whoever stored it.
    setSessionExpired(false);
}

// --- sign-in ---------------------------------------------------------------

void FloopAccount::beginSignIn()
{
    // Each caller must end this state again: finishSignIn does it for the network paths, and
    // verifyOTP does it by hand when it has nothing to send. The previous error is cleared so that
    // it does not stand beside the new attempt.
    setAuthenticating(true);
    setAuthError(std::nullopt);
}

// Common end of the sign-in calls. QCoro tasks start running when they are created, so the request
// is already under way when it is passed in; this only waits for it and turns its result into
// stored tokens, an error message or neither.
QCoro::Task<bool> FloopAccount::finishSignIn(QCoro::Task<SupabaseAuth::AuthResult> call, SignInKind kind)
{
    QPointer<FloopAccount> self(this);
    const SupabaseAuth::AuthResult result = co_await std::move(call);
    // The account may have been destroyed during the wait, and every step below touches its
    // members.
    if (!self)
        co_return false;
    bool ok = false;
    switch (result.kind) {
    case SupabaseAuth::AuthResult::Kind::Session:
        storeSession(result.session);
        ok = true;
        break;
    case SupabaseAuth::AuthResult::Kind::Failure:
        setAuthError(result.message);
        break;
    case SupabaseAuth::AuthResult::Kind::Accepted:
        // A code went out: success for a code request, no sign-in for the others.
        ok = kind == SignInKind::CodeRequest;
        break;
    }
    // All three outcomes come through here, so the progress flag is cleared on failure as well as
    // on success.
    setAuthenticating(false);
    co_return ok;
}

QCoro::Task<bool> FloopAccount::sendOTPEmail(QString email)
{
    beginSignIn();
    co_return co_await finishSignIn(m_supabase.signInWithOTPEmail(email), SignInKind::CodeRequest);
}

QCoro::Task<bool> FloopAccount::sendOTPPhone(QString phone)
{
    beginSignIn();
    co_return co_await finishSignIn(m_supabase.signInWithOTPPhone(phone), SignInKind::CodeRequest);
}

QCoro::Task<bool> FloopAccount::verifyOTP(std::optional<QString> email, std::optional<QString> phone, QString code)
{
    beginSignIn();
    if (email)
        co_return co_await finishSignIn(m_supabase.verifyOTPEmail(*email, code), SignInKind::SessionRequest);
    if (phone)
        co_return co_await finishSignIn(m_supabase.verifyOTPPhone(*phone, code), SignInKind::SessionRequest);
    // Neither address was given, so no request runs and finishSignIn is not reached; the state set
    // by beginSignIn has to be ended here.
    setAuthError(noAddressMessage());
    setAuthenticating(false);
    co_return false;
}

QCoro::Task<bool> FloopAccount::signInWithPassword(QString email, QString password)
{
    beginSignIn();
    co_return co_await finishSignIn(m_supabase.signInWithPassword(email, password), SignInKind::SessionRequest);
}

QCoro::Task<void> FloopAccount::refreshSessionIfNeeded()
{
    const QString token = refreshToken().value_or(QString());
    // An empty token is no reason to leave while a refresh is under way: refreshOnce then ignores
    // the token it is given and waits for the running one.
    if (token.isEmpty() && !m_refreshing)
        co_return;
    QCoro::Task<bool> refreshing = refreshOnce(token, true);
    co_await refreshing;
}

QCoro::Task<bool> FloopAccount::refreshOnce(QString token, bool reportFailure)
{
    QPointer<FloopAccount> self(this);
    // A waiting caller sends nothing. When the signal arrives it reads the outcome the running
    // refresh left in m_lastRefreshStored, whatever token it passed in itself.
    if (m_refreshing) {
        auto ended = qCoro(this, &FloopAccount::sessionRefreshEnded);
        co_await ended;
        co_return self && m_lastRefreshStored;
    }
    // Set before the first suspension, so a call arriving while the request is pending sees it. As
    // everything runs on the main thread, a plain flag is enough and no lock is needed.
    m_refreshing = true;
    const SupabaseAuth::AuthResult result = co_await m_supabase.refreshSession(token);
    if (!self)
        co_return false;
    if (result.isSession()) {
        storeSession(result.session);
    } else if (reportFailure && result.isFailure()) {
        // Failures are logged only for callers that asked for it. The expired notice is queued, so
        // it is set after this refresh has been wound up, and Qt drops it if the account is
        // destroyed first.
        Log::line(kAccountComponent, refreshFailedLine(result.message));
        // Only a token that has run out makes the session expired; a still valid
        // one keeps working until the next try.
        if (isAccessTokenExpired())
            QMetaObject::invokeMethod(this, [this] { setSessionExpired(true); }, Qt::QueuedConnection);
    }
    // Waiting callers go on only once the new session is stored.
    m_lastRefreshStored = result.isSession();
    // Both flags must be settled before the signal: a listener may read the outcome or ask for
    // another refresh, and with m_refreshing still true it would wait for an end that has already
    // been announced.
    m_refreshing = false;
    emit sessionRefreshEnded();
    co_return m_lastRefreshStored;
}

void FloopAccount::signOut()
{
    // Read before the stores are cleared; afterwards there would be no token left to send to the
    // server.
    const QString token = accessToken();
    if (!token.isEmpty())
        signOutOnServer(token); // not awaited: the local session ends now
    KeychainHelper::remove(KeychainHelper::accessTokenKey);
    KeychainHelper::remove(KeychainHelper::refreshTokenKey);
    // The legacy setting has to go too, since currentAccessToken falls back to it and the user
    // would still count as logged in.
    Settings::remove(legacyPasswordKey);
    setUsername(QString());
    setUserid(QString());
    setOnboardingComplete(false);
    setProfile(std::nullopt);
    setFollowingCount(0);
    setFollowerCount(0);
    // Emitted last, so listeners find the tokens, identity, profile and counts already cleared.
    emit signedOut();
}

// --- profile, search, follow -----------------------------------------------

QCoro::Task<bool> FloopAccount::fetchProfile()
{
    co_return co_await fetchProfileOnce(true);
}

bool FloopAccount::applyProfileReply(const QByteArray &body)
{
    // A body that is not a JSON object becomes an empty object here and fails the check below. No
    // member or setting changes until both the status and the user object have passed.
    const QJsonObject o = QJsonDocument::fromJson(body).object();
    const QJsonValue user = o.value(QStringLiteral("user"));
    if (Json::string(o, QStringLiteral("status")) != QLatin1String("success") || !user.isObject())
        return false;
    const FloopProfile p = FloopProfile::fromUserObject(user.toObject());
    setProfile(p);
    setUsername(p.username);
    setUserid(p.userid);
    setFollowerCount(Json::integer(o, QStringLiteral("follower_count")));
    setFollowingCount(Json::integer(o, QStringLiteral("following_count")));
    return true;
}

// Loads the profile and, when the token is refused, refreshes the session and calls itself once
// more with mayRefresh false. A second refusal then ends in the expired message, so one fetch
// makes at most two profile requests.
QCoro::Task<bool> FloopAccount::fetchProfileOnce(bool mayRefresh)
{
    const QString token = accessToken();
    if (token.isEmpty()) {
        setAuthError(notLoggedInMessage());
        co_return false;
    }
    setAuthenticating(true);
    setAuthError(std::nullopt);
    QPointer<FloopAccount> self(this);
    const HttpReply reply = co_await Http::get(platformRequest(platformUrl(QString::fromLatin1("/user")), token));
    if (!self)
        co_return false;

    // No HTTP answer came back at all, so there is no status to judge and the transport's error
    // text is shown instead.
    if (!reply.hasResponse) {
        setAuthError(networkErrorMessage(reply.errorString));
        setAuthenticating(false);
        co_return false;
    }

    if (reply.status == 401 || reply.status == 403) {
        // One refresh and one repeat: a platform that keeps refusing fresh
        // tokens must not make this loop.
        const QString refresh = refreshToken().value_or(QString());
        if (!mayRefresh || refresh.isEmpty()) {
            setAuthError(sessionExpiredMessage());
            setAuthenticating(false);
            co_return false;
        }
        // Passes false for reportFailure because a failed refresh is shown through authError just
        // below, not through the sessionExpired notice.
        QCoro::Task<bool> refreshing = refreshOnce(refresh, false);
        const bool refreshed = co_await refreshing;
        if (!self)
            co_return false;
        if (!refreshed) {
            setAuthError(sessionExpiredMessage());
            setAuthenticating(false);
            co_return false;
        }
        // The repeat reads the access token afresh and so picks up the one just stored. It also
        // sets its own error message, which is why only its result is passed on.
        const bool ok = co_await fetchProfileOnce(false);
        if (!self)
            co_return false;
        // Usually already cleared by the repeat, but its early return for an empty token leaves
        // the flag set, and this line covers that case.
        setAuthenticating(false);
        co_return ok;
    }

    // A 200 answer can still fail in two ways. A body that is not JSON reports the parser's error,
    // while valid JSON without "success" or a user object falls through to the status message,
    // which then reads "HTTP 200" followed by the start of the body.
    if (reply.status == 200) {
        QJsonParseError error;
        QJsonDocument::fromJson(reply.body, &error);
        if (error.error != QJsonParseError::NoError) {
            setAuthError(networkErrorMessage(error.errorString()));
            setAuthenticating(false);
            co_return false;
        }
        if (applyProfileReply(reply.body)) {
            setAuthenticating(false);
            co_return true;
        }
    }

    setAuthError(profileStatusMessage(reply.status, reply.body));
    setAuthenticating(false);
    co_return false;
}

QCoro::Task<QList<FloopUserResult>> FloopAccount::searchUsers(QString query)
{
    // Counts graphemes rather than code units, so a single emoji made of several units is still
    // one character and sends no request.
    if (Text::graphemeCount(query) < 2)
        co_return QList<FloopUserResult>();
    const HttpReply reply = co_await Http::get(platformRequest(searchUrl(query), accessToken()));
    if (!reply.hasResponse)
        co_return QList<FloopUserResult>();
    // The status is not looked at: an error reply gives an empty list unless its body has a
    // "users" array. No member is used after the wait, so no check of the account is needed.
    co_return parseSearchReply(reply.body);
}

QCoro::Task<bool> FloopAccount::followUser(QString userId)
{
    QPointer<FloopAccount> self(this);
    co_await refreshSessionIfNeeded();
    if (!self)
        co_return false;
    // The access token is read only after the refresh has ended, so the request carries the new
    // one if a session was stored. A failed refresh does not stop the follow; it goes out with the
    // token at hand.
    const HttpReply reply = co_await Http::send(followRequest(accessToken()), QByteArray("POST"), followBody(userId));
    if (!self)
        co_return false;
    if (!reply.hasResponse) {
        Log::line(kFollowComponent, followErrorLine(reply.errorString));
        co_return false;
    }
    if (reply.status == 200) {
        // Counted up locally, for instance from 12 to 13, without asking the server. The next
        // successful profile load replaces it with the server's number.
        setFollowingCount(m_followingCount + 1);
        co_return true;
    }
    Log::line(kFollowComponent, followFailedLine(reply.status, reply.body));
    co_return false;
}
