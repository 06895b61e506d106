/*
 * Turns the bodies of floop list replies into records and writes the title and prompt of a reel
 * task. floopItems() or publicItems() splits a body into objects, which the caller passes to the
 * reader for its feed: recentFloop(), publicWish() or userFloop(). The readers differ in the ID
 * they accept, the source of the transcript and the way they look for the agent's name, so a
 * change in one does not carry over to the others. Clips from userFloops() have the type that
 * reelTitle() and reelPrompt() take.
 */
#include "NimboFloopFeed.h"

#include "Json.h"
#include "Text.h"

#include <QJsonArray>
#include <algorithm>
#include <QUrlQuery>

namespace {
const QString untitled = QStringLiteral("(untitled)");

// An array whose elements are all objects; none for anything else.
std::optional<QList<QJsonObject>> objectsOf(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    QList<QJsonObject> out;
    const QJsonArray array = value.toArray();
    out.reserve(array.size());
    for (const QJsonValue &v : array) {
        // One element that is not an object refuses the whole array: [{}, 3] gives none, while []
        // gives an empty list.
        if (!v.isObject())
            return std::nullopt;
        out.append(v.toObject());
    }
    return out;
}

// Because objectsOf() checks the whole array, a bad later element hides the first one too: [{},
// null] gives none.
std::optional<QJsonObject> firstObject(const QJsonObject &o, const QString &key)
{
    const auto list = objectsOf(o.value(key));
    if (!list || list->isEmpty())
        return std::nullopt;
    return list->first();
}

// Recent floops and public wishes may wrap the floop in a "floop" member.
QJsonObject unwrapped(const QJsonObject &item)
{
    if (const auto inner = Json::optObject(item, QStringLiteral("floop")))
        return *inner;
    return item;
}

// Creator fields from the first participant; all empty without one.
void readCreator(const QJsonObject &floop, NimboFloop &out)
{
    // Only the first participant is looked at; the others never reach the record.
    if (const auto first = firstObject(floop, QStringLiteral("participants"))) {
        out.creator = Json::string(*first, QStringLiteral("username"));
        out.creatorUserId = Json::string(*first, QStringLiteral("id"));
        out.creatorAvatarURL = Json::string(*first, QStringLiteral("pfp_url"));
    }
}

// transcript_overlay → results → channels[0] → alternatives[0] → words.
QString overlayTranscript(const QJsonObject &floop)
{
    const auto overlay = Json::optObject(floop, QStringLiteral("transcript_overlay"));
    if (!overlay)
        return {};
    const auto results = Json::optObject(*overlay, QStringLiteral("results"));
    if (!results)
        return {};
    const auto channel = firstObject(*results, QStringLiteral("channels"));
    if (!channel)
        return {};
    const auto alternative = firstObject(*channel, QStringLiteral("alternatives"));
    if (!alternative)
        return {};
    const auto words = objectsOf(alternative->value(QStringLiteral("words")));
    if (!words)
        return {};
    QStringList parts;
    for (const QJsonObject &w : *words) {
        // The punctuated form wins, and an entry with neither form adds nothing. "Hi," with plain
        // "hi", followed by an entry with only the plain "there", gives "Hi, there".
        if (const auto p = Json::optString(w, QStringLiteral("punctuated_word")))
            parts << *p;
        else if (const auto plain = Json::optString(w, QStringLiteral("word")))
            parts << *plain;
    }
    return parts.join(QLatin1Char(' '));
}

// transcript_overlay → words, the plain words only.
QString plainWordsTranscript(const QJsonObject &floop)
{
    const auto overlay = Json::optObject(floop, QStringLiteral("transcript_overlay"));
    if (!overlay)
        return {};
    const auto words = objectsOf(overlay->value(QStringLiteral("words")));
    if (!words)
        return {};
    QStringList parts;
    for (const QJsonObject &w : *words) {
        // An entry that has only a punctuated_word is left out here, unlike in
        // overlayTranscript().
        if (const auto plain = Json::optString(w, QStringLiteral("word")))
            parts << *plain;
    }
    return parts.join(QLatin1Char(' '));
}

// Checks the address before the query is added. An empty root leaves a bare path such as
// "/v3/floop", which has no host and so gives none.
std::optional<QUrl> usableUrl(const QString &text, const QUrlQuery &query)
{
    QUrl url(text);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return std::nullopt;
    // Replaces any query the text already had, so parameters in the configured root do not
    // survive.
    url.setQuery(query);
    return url;
}
} // namespace

// The order matters: recentFloop() reads the first two entries by position. Matching is by
// substring, so "nimboe", "nymboh" and "nymbow" are already caught by those two, and only "nimbau"
// and "nimmbo" widen the search in publicWish().
const QStringList &NimboFloopFeed::nimboKeywords()
{
    static const QStringList words = {QStringLiteral("nimbo"),  QStringLiteral("nymbo"), QStringLiteral("nimboe"),
                                      QStringLiteral("nymboh"), QStringLiteral("nimbau"), QStringLiteral("nimmbo"),
                                      QStringLiteral("nymbow")};
    return words;
}

// Size and page go out as given, without a range check: 10 and 2 make "page_size=10&page=2".
std::optional<QUrl> NimboFloopFeed::floopListUrl(const QString &apiBase, int pageSize, qint64 page)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("page_size"), QString::number(pageSize));
    query.addQueryItem(QStringLiteral("page"), QString::number(page));
    return usableUrl(apiBase + QStringLiteral("/v3/floop"), query);
}

std::optional<QUrl> NimboFloopFeed::publicSearchUrl(const QString &apiBase, int page)
{
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("ascending"), QStringLiteral("false"));
    // Fixed here, while floopListUrl() lets its caller choose the size.
    query.addQueryItem(QStringLiteral("page_size"), QString::number(publicPageSize));
    query.addQueryItem(QStringLiteral("page"), QString::number(page));
    return usableUrl(apiBase + QStringLiteral("/v3/floop/search"), query);
}

// None means the reply could not be used, and an empty list means it was fine but held no floops;
// callers that need to tell these apart should use this rather than publicItems().
std::optional<QList<QJsonObject>> NimboFloopFeed::floopItems(const QByteArray &body)
{
    const auto o = Json::parseObject(body);
    if (!o)
        return std::nullopt;
    return objectsOf(o->value(QStringLiteral("floops")));
}

QList<QJsonObject> NimboFloopFeed::publicItems(const QByteArray &body)
{
    // A refused body and a page without items look the same from here on, so a caller that pages
    // until it gets an empty list also stops at a bad reply.
    return floopItems(body).value_or(QList<QJsonObject>());
}

std::optional<NimboFloop> NimboFloopFeed::recentFloop(const QJsonObject &item)
{
    // When there is a wrapper, all members come from the inner floop, and an ID on the outer item
    // is not used.
    const QJsonObject floop = unwrapped(item);
    const auto id = Json::optString(floop, QStringLiteral("id"));
    if (!id)
        return std::nullopt;
    NimboFloop out;
    out.clipId = *id;
    // A missing title becomes the placeholder here, while publicWish() leaves it empty.
    out.title = Json::string(floop, QStringLiteral("title"), untitled);
    readCreator(floop, out);
    out.thumbnailURL = Json::string(floop, QStringLiteral("thumbnail_url"));
    out.postedAt = Json::string(floop, QStringLiteral("posted_at"));
    out.transcript = overlayTranscript(floop);
    // The name is looked for in the transcript, not in the title, so a floop without an overlay
    // transcript never has hasNimbo set.
    const QString lower = out.transcript.toLower();
    // The recent list is tested for the two common spellings only.
    out.hasNimbo = lower.contains(nimboKeywords().at(0)) || lower.contains(nimboKeywords().at(1));
    // This reader is given no claims or dispatches to compare with, so the flag stays false until
    // a caller sets it.
    out.dispatched = false;
    return out;
}

// Order is kept but items without an ID are dropped, so positions in the result need not match
// those in the input.
QList<NimboFloop> NimboFloopFeed::recentFloops(const QList<QJsonObject> &items)
{
    QList<NimboFloop> out;
    for (const QJsonObject &item : items) {
        if (auto f = recentFloop(item))
            out.append(std::move(*f));
    }
    return out;
}

std::optional<NimboFloop> NimboFloopFeed::publicWish(const QJsonObject &item, const QSet<QString> &claimedClipIds,
                                                     const QList<NimboDispatch> &dispatches)
{
    const QJsonObject floop = unwrapped(item);
    // Only this reader falls back to "ulid"; recentFloop() and userFloop() drop an item without
    // "id".
    auto id = Json::optString(floop, QStringLiteral("id"));
    if (!id)
        id = Json::optString(floop, QStringLiteral("ulid"));
    if (!id)
        return std::nullopt;
    NimboFloop out;
    out.clipId = *id;
    out.title = Json::string(floop, QStringLiteral("title"));
    readCreator(floop, out);
    out.thumbnailURL = Json::string(floop, QStringLiteral("thumbnail_url"));
    out.postedAt = Json::string(floop, QStringLiteral("posted_at"));
    // The summary stands in for a transcript, and the title stands in for a missing summary; the
    // overlay words are not read.
    out.transcript = Json::string(floop, QStringLiteral("summary"), out.title);
    // Only the title is searched, so a name that appears just in the summary does not count. A
    // title "Hey Nimmbo" is lowered to "hey nimmbo" and matches the sixth keyword.
    const QString lower = out.title.toLower();
    for (const QString &word : nimboKeywords()) {
        if (lower.contains(word)) {
            out.hasNimbo = true;
            break;
        }
    }
    // Either source is enough. The set lookup comes first, and the dispatch list is walked only
    // when the set does not hold the ID.
    out.dispatched = claimedClipIds.contains(out.clipId)
        || std::any_of(dispatches.cbegin(), dispatches.cend(),
                       [&](const NimboDispatch &d) { return d.clipId == out.clipId; });
    return out;
}

// Reads the item directly without unwrapping a "floop" member, so a wrapped item with no ID of its
// own is left out.
std::optional<NimboManager::FloopClip> NimboFloopFeed::userFloop(const QJsonObject &item)
{
    const auto id = Json::optString(item, QStringLiteral("id"));
    if (!id)
        return std::nullopt;
    NimboManager::FloopClip clip;
    clip.id = *id;
    clip.title = Json::string(item, QStringLiteral("title"), untitled);
    clip.thumbnailURL = Json::string(item, QStringLiteral("thumbnail_url"));
    // A video_url is preferred, and hls_url is used only when there is none.
    clip.videoURL = Json::optString(item, QStringLiteral("video_url"))
                        .value_or(Json::string(item, QStringLiteral("hls_url")));
    clip.transcript = plainWordsTranscript(item);
    clip.postedAt = Json::string(item, QStringLiteral("posted_at"));
    return clip;
}

QList<NimboManager::FloopClip> NimboFloopFeed::userFloops(const QList<QJsonObject> &items)
{
    QList<NimboManager::FloopClip> out;
    for (const QJsonObject &item : items) {
        if (auto c = userFloop(item))
            out.append(std::move(*c));
    }
    return out;
}

// Three clips starting with "Beach" give: Create reel from "Beach" + 2 more. A single clip gets no
// suffix, and an empty list gives an empty title.
QString NimboFloopFeed::reelTitle(const QList<NimboManager::FloopClip> &clips)
{
    if (clips.isEmpty())
        return {};
    QString title = QStringLiteral("Create reel from \"") + clips.first().title + QLatin1Char('"');
    if (clips.size() > 1)
        title += QStringLiteral(" + ") + QString::number(clips.size() - 1) + QStringLiteral(" more");
    return title;
}

QString NimboFloopFeed::reelPrompt(const QList<NimboManager::FloopClip> &clips, const QString &duration,
                                   const QString &apiBase)
{
    // Needed before clips.first() below, which must not be called on an empty list.
    if (clips.isEmpty())
        return {};
    QStringList clipLines;
    for (qsizetype i = 0; i < clips.size(); ++i)
        clipLines << QStringLiteral("Clip ") + QString::number(i + 1) + QStringLiteral(": ID=") + clips[i].id
                         + QStringLiteral(" Title=\"") + clips[i].title + QLatin1Char('"');

    // The agent runs this address through a shell: the ID travels encoded, so a
    // quote or a space in it cannot end the quoted word.
    const QString firstClipUrl = apiBase + QStringLiteral("/v3/floop/") + Text::pathSegment(clips.first().id);

    QString prompt;
    prompt += QStringLiteral("Create a catchy ") + duration + QStringLiteral(" reel from these ")
        + QString::number(clips.size()) + QStringLiteral(" FloopFloop clips.\n\n");
    prompt += clipLines.join(QLatin1Char('\n'));
    // Only the first clip's address is written out; the IDs of the others stand in the clip lines
    // above.
    prompt += QStringLiteral("\n\nSteps:\n1. For each clip ID, fetch the video from: curl -s \"") + firstClipUrl
        + QStringLiteral("\" to get the video_url and transcript");
    // The numbers are part of the texts and go on from step 1 above, so adding or removing a step
    // means renumbering the rest. The texts are read as Latin-1 below, so they have to stay plain
    // ASCII.
    const char *const steps[] = {
        "2. Download each video with curl",
        "3. Analyze the transcripts and pick the best 10-15 second moment from each",
        "4. Use ffmpeg to cut each clip at the chosen timestamps",
        "5. Concatenate them with crossfade transitions",
        "6. Burn subtitles from the transcript onto the video",
        "7. Output as 9:16 vertical format (1080x1920)",
        "8. Save to ~/Downloads/floop-grip/reels/reel-{timestamp}.mp4",
    };
    for (const char *step : steps)
        prompt += QLatin1Char('\n') + QString::fromLatin1(step);
    prompt += QStringLiteral("\n\nMake it punchy and engaging. Pick the most interesting, funny, or insightful moments.");
    return prompt;
}
