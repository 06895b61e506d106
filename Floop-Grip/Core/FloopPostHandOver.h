#pragma once
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

class FloopUploader;

// Hands one staged video to the shared uploader as soon as it is free. The
// uploader runs one post at a time and refuses the others; a poster that simply
// called it would lose its post or mistake the running one for its own. The
// thumbnail is set only at the moment of posting, so a running post never gets
// another's picture. Deleting this object before `accepted` cancels the post.
class FloopPostHandOver : public QObject {
    Q_OBJECT
public:
    struct Request {
        QString videoPath;
        std::optional<QByteArray> thumbnail; // none: the uploader draws its own
        QString token;
        QString username;
        QString privacy;
    };

    FloopPostHandOver(FloopUploader *uploader, Request request, QObject *parent = nullptr);

    // Posts now when the uploader is free; else `waiting` once, and the post
    // when the uploader is next seen free. Ends with `accepted` (the post's id)
    // or `uploaderGone`, after which this object deletes itself.
    void start();
    bool isWaiting() const { return m_waiting; }

signals:
    void waiting();
    void accepted(quint64 postId);
    void uploaderGone();

private:
    void tryPost();

    QPointer<FloopUploader> m_uploader;
    Request m_request;
    bool m_waiting = false;
    bool m_done = false;
};
