#include "FloopPostHandOver.h"

#include "FloopUploader.h"

FloopPostHandOver::FloopPostHandOver(FloopUploader *uploader, Request request, QObject *parent)
    : QObject(parent), m_uploader(uploader), m_request(std::move(request))
{
}

void FloopPostHandOver::start()
{
    if (m_uploader) {
        // Queued: the uploader finishes publishing the post that ended before
        // the next one starts, and other watchers see that post end first.
        connect(m_uploader, &FloopUploader::isUploadingChanged, this, &FloopPostHandOver::tryPost,
                Qt::QueuedConnection);
        connect(m_uploader, &QObject::destroyed, this, &FloopPostHandOver::tryPost, Qt::QueuedConnection);
    }
    tryPost();
}

void FloopPostHandOver::tryPost()
{
    if (m_done)
        return;
    if (!m_uploader) {
        m_done = true;
        emit uploaderGone();
        deleteLater();
        return;
    }
    if (m_uploader->isUploading()) {
        if (!m_waiting) {
            m_waiting = true;
            emit waiting();
        }
        return;
    }
    m_uploader->setPhotoThumbnailData(m_request.thumbnail);
    const quint64 postId =
        m_uploader->postFloop(m_request.videoPath, m_request.token, m_request.username, m_request.privacy);
    if (postId == 0)
        return; // taken by another post in between; wait for that one
    m_done = true;
    m_waiting = false;
    disconnect(m_uploader, nullptr, this, nullptr);
    emit accepted(postId);
    deleteLater();
}
