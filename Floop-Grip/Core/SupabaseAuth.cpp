/*
 * Signs a user in against an auth service over HTTP, by a code sent to an email address or phone,
 * by password or by refresh token, and signs out again. Each sign-in coroutine builds a small JSON
 * body, awaits post() and hands the reply to codeReply() or sessionReply(), which turn it into an
 * AuthResult. The records parse strictly: a member of the wrong type rejects the whole record, and
 * an unusable reply ends as a message for the user. No session is kept here, so the caller holds
 * the tokens and passes them back in to refresh or sign out.
 */
#include "SupabaseAuth.h"

#include "Endpoints.h"
#include "Json.h"
#include "Log.h"
#include "Text.h"

#include <QJsonDocument>

namespace {
const QString kComponent = QStringLiteral("SupabaseAuth");

QString trimmed(const QString &s) { return Text::trimTabsAndSpaceSeparators(s); }

// Optional string members decode like the service's records: missing or null is
// absent, any other type fails the whole record.
bool optionalString(const QJsonObject &o, const QString &key, std::optional<QString> &out)
{
    const QJsonValue v = o.value(key);
    // `out` is left untouched here, so success alone does not mean that a value was found.
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString())
        return false;
    out = v.toString();
    return true;
}
} // namespace

std::optional<SupabaseAuth::User> SupabaseAuth::User::fromJson(const QJsonValue &v)
{
    if (!v.isObject())
        return std::nullopt;
    const QJsonObject o = v.toObject();
    User u;
    // The id is the one required member; an empty string passes, since only the type is checked.
    if (!o.value(QStringLiteral("id")).isString())
        return std::nullopt;
    u.id = o.value(QStringLiteral("id")).toString();
    if (!optionalString(o, QStringLiteral("email"), u.email) || !optionalString(o, QStringLiteral("phone"), u.phone))
        return std::nullopt;
    return u;
}

QJsonObject SupabaseAuth::User::toJson() const
{
    QJsonObject o{{QStringLiteral("id"), id}};
    // Unset members are left out rather than written as null; fromJson() reads both as absent.
    if (email)
        o.insert(QStringLiteral("email"), *email);
    if (phone)
        o.insert(QStringLiteral("phone"), *phone);
    return o;
}

std::optional<SupabaseAuth::Session> SupabaseAuth::Session::fromJson(const QByteArray &body)
{
    const auto obj = Json::parseObject(body);
    if (!obj)
        return std::nullopt;
    const QJsonObject &o = *obj;
    Session s;
    const QJsonValue at = o.value(QStringLiteral("access_token"));
    const QJsonValue rt = o.value(QStringLiteral("refresh_token"));
    // Both tokens must be strings, but they may be empty here; codeReply() and sessionReply() turn
    // down an empty access token themselves.
    if (!at.isString() || !rt.isString())
        return std::nullopt;
    s.access_token = at.toString();
    s.refresh_token = rt.toString();
    const QJsonValue exp = o.value(QStringLiteral("expires_in"));
    if (!exp.isUndefined() && !exp.isNull()) {
        const auto n = Json::wholeNumber(exp);
        if (!n)
            return std::nullopt;
        s.expires_in = *n;
    }
    if (!optionalString(o, QStringLiteral("token_type"), s.token_type))
        return std::nullopt;
    const QJsonValue user = o.value(QStringLiteral("user"));
    if (!user.isUndefined() && !user.isNull()) {
        s.user = User::fromJson(user);
        // A user that is present but malformed fails the whole session, while a missing one leaves
        // it valid without a user.
        if (!s.user)
            return std::nullopt;
    }
    return s;
}

QJsonObject SupabaseAuth::Session::toJson() const
{
    QJsonObject o{{QStringLiteral("access_token"), access_token}, {QStringLiteral("refresh_token"), refresh_token}};
    // Written as a double, which holds whole numbers exactly up to 2^53.
    if (expires_in)
        o.insert(QStringLiteral("expires_in"), double(*expires_in));
    if (token_type)
        o.insert(QStringLiteral("token_type"), *token_type);
    if (user)
        o.insert(QStringLiteral("user"), user->toJson());
    return o;
}

std::optional<SupabaseAuth::AuthError> SupabaseAuth::AuthError::fromJson(const QByteArray &body)
{
    const auto obj = Json::parseObject(body);
    if (!obj)
        return std::nullopt;
    AuthError e;
    // All three members are optional, so any JSON object without them, even {}, still parses as an
    // error record with nothing set.
    if (!optionalString(*obj, QStringLiteral("error"), e.error)
        || !optionalString(*obj, QStringLiteral("error_description"), e.error_description)
        || !optionalString(*obj, QStringLiteral("msg"), e.msg))
        return std::nullopt;
    return e;
}

QString SupabaseAuth::baseUrl() { return Endpoints::current().authUrl + QStringLiteral("/auth/v1"); }

// Picks the text to show from an error body: the description first, then msg, then the bare error.
// For {"error":"a","msg":"b"} it gives "b".
std::optional<QString> SupabaseAuth::parseError(const std::optional<QByteArray> &data)
{
    if (!data)
        return std::nullopt;
    if (const auto e = AuthError::fromJson(*data)) {
        if (e->error_description)
            return *e->error_description;
        if (e->msg)
            return *e->msg;
        if (e->error)
            return *e->error;
        return QStringLiteral("Unknown auth error");
    }
    // Reached when the body is not a JSON object or has an error member of the wrong type:
    // {"msg":5} comes back as that very text.
    return Text::decodeUtf8Strict(*data);
}

// The arguments are taken by value because the coroutine outlives the caller's temporaries once it
// suspends; a reference could dangle after the co_await.
QCoro::Task<HttpReply> SupabaseAuth::post(QString path, QJsonObject body)
{
    // The path may carry a query, as "/token?grant_type=password" does, so the address is joined
    // as text first and parsed as a whole.
    const QUrl url(baseUrl() + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        co_return HttpReply{};
    QNetworkRequest req = Http::request(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setRawHeader("apikey", Endpoints::current().authAnonKey.toUtf8());
    HttpReply reply = co_await Http::send(req, "POST", Json::compact(body));
    if (!reply.hasResponse)
        Log::line(kComponent, QString::fromLatin1("network error: ") + reply.errorString);
    co_return reply;
}

SupabaseAuth::AuthResult SupabaseAuth::codeReply(const HttpReply &reply)
{
    if (!reply.hasResponse)
        return AuthResult::failure(QString::fromLatin1("No response"));
    if (reply.status == 200) {
        const auto s = Session::fromJson(reply.body);
        // A 200 that already carries a session signs the user in at once; any other 200 body means
        // only that the request was accepted and a code is still to be entered.
        if (s && !s->access_token.isEmpty())
            return AuthResult::makeSession(*s);
        return AuthResult::accepted();
    }
    return AuthResult::failure(parseError(reply.body).value_or(
        QString::fromLatin1("Failed to send code (HTTP ") + QString::number(reply.status) + QLatin1Char(')')));
}

// Unlike codeReply(), a 200 without a usable session is a failure here: a body of {} gives
// "Unknown auth error". The prefix must end with an open bracket, as the closing one is added
// below: "Invalid code (HTTP " with status 422 becomes "Invalid code (HTTP 422)".
SupabaseAuth::AuthResult SupabaseAuth::sessionReply(const HttpReply &reply, const QString &fallbackPrefix)
{
    if (!reply.hasResponse)
        return AuthResult::failure(QString::fromLatin1("No response"));
    if (reply.status == 200) {
        const auto s = Session::fromJson(reply.body);
        if (s && !s->access_token.isEmpty())
            return AuthResult::makeSession(*s);
    }
    return AuthResult::failure(
        parseError(reply.body).value_or(fallbackPrefix + QString::number(reply.status) + QLatin1Char(')')));
}

// Bodies are built outside the coroutines: GCC 12 cannot keep an initializer
// list alive across co_await.
namespace {
// The returned object holds its own copies of keys and values, so nothing in it refers to the list
// once the call ends. A repeated key would keep the last value.
QJsonObject body(std::initializer_list<QPair<const char *, QString>> members)
{
    QJsonObject o;
    for (const auto &m : members)
        o.insert(QLatin1String(m.first), m.second);
    return o;
}
} // namespace

QCoro::Task<SupabaseAuth::AuthResult> SupabaseAuth::signInWithOTPEmail(QString email)
{
    // Lowercased and trimmed in the same way in every email call, so that the address a code is
    // requested for matches the one it is verified with.
    const QJsonObject b = body({{"email", trimmed(email.toLower())}});
    const HttpReply r = co_await post(QString::fromLatin1("/otp"), b);
    co_return codeReply(r);
}

QCoro::Task<SupabaseAuth::AuthResult> SupabaseAuth::signInWithOTPPhone(QString phone)
{
    const QJsonObject b = body({{"phone", trimmed(phone)}});
    const HttpReply r = co_await post(QString::fromLatin1("/otp"), b);
    co_return codeReply(r);
}

QCoro::Task<SupabaseAuth::AuthResult> SupabaseAuth::verifyOTPEmail(QString email, QString code)
{
    const QJsonObject b = body({{"email", trimmed(email.toLower())}, {"token", trimmed(code)}, {"type", QString::fromLatin1("email")}});
    const HttpReply r = co_await post(QString::fromLatin1("/verify"), b);
    co_return sessionReply(r, QString::fromLatin1("Invalid code (HTTP "));
}

QCoro::Task<SupabaseAuth::AuthResult> SupabaseAuth::verifyOTPPhone(QString phone, QString code)
{
    // The type has to match the way the code was sent: "sms" here, "email" in verifyOTPEmail().
    const QJsonObject b = body({{"phone", trimmed(phone)}, {"token", trimmed(code)}, {"type", QString::fromLatin1("sms")}});
    const HttpReply r = co_await post(QString::fromLatin1("/verify"), b);
    co_return sessionReply(r, QString::fromLatin1("Invalid code (HTTP "));
}

QCoro::Task<SupabaseAuth::AuthResult> SupabaseAuth::signInWithPassword(QString email, QString password)
{
    // The password goes out exactly as typed, since spaces at its ends may belong to it.
    const QJsonObject b = body({{"email", trimmed(email.toLower())}, {"password", password}});
    const HttpReply r = co_await post(QString::fromLatin1("/token?grant_type=password"), b);
    co_return sessionReply(r, QString::fromLatin1("Login failed (HTTP "));
}

QCoro::Task<SupabaseAuth::AuthResult> SupabaseAuth::refreshSession(QString refreshToken)
{
    const QJsonObject b = body({{"refresh_token", refreshToken}});
    const HttpReply r = co_await post(QString::fromLatin1("/token?grant_type=refresh_token"), b);
    co_return sessionReply(r, QString::fromLatin1("Token refresh failed (HTTP "));
}

// Does not go through post(): it needs the user's own token in the Authorization header and sends
// no JSON body. The reply is dropped, so the caller cannot tell whether the service ended the
// session.
QCoro::Task<void> SupabaseAuth::signOut(QString accessToken)
{
    const QUrl url(baseUrl() + QString::fromLatin1("/logout"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        co_return;
    QNetworkRequest req = Http::request(url);
    req.setRawHeader("Authorization", "Bearer " + accessToken.toUtf8());
    req.setRawHeader("apikey", Endpoints::current().authAnonKey.toUtf8());
    co_await Http::send(req, "POST");
}
