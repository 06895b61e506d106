#pragma once
#include "HudCard.h"

#include <QMetaObject>
#include <QString>
#include <functional>
#include <optional>

class QButtonGroup;
class QLabel;
class ReelVideoPlayerView;

// The reel's review step: the recorded clip looping, the privacy choice, and
// post, retake, download and cancel.
class QuickFloopReelReviewView : public HudCard {
    Q_OBJECT
public:
    QuickFloopReelReviewView(const QString &videoURL, std::function<void(const QString &)> onPost,
                             std::function<void()> onRetake, std::function<void()> onCancel,
                             QWidget *parent = nullptr);
    ~QuickFloopReelReviewView() override;

    QString videoURL() const { return m_videoURL; }
    QString privacy() const { return m_privacy; }
    // Shows `privacy` ("public" or "unlisted") as chosen.
    void choosePrivacy(const QString &privacy);
    // The clip's player (a QMediaPlayer); null when no media module could be loaded.
    QObject *player() const { return m_player; }
    bool isLooping() const { return bool(m_loopObserver); }

    // Copies the recording as it is to ~/Desktop/floop-<seconds>.mov and shows
    // it in the file manager; the path of the copy, or none when it failed.
    std::optional<QString> downloadCropped();
    // How a downloaded copy is shown to the user (the file manager by default).
    std::function<void(const QString &path)> revealInFileManager;

    // A short note over the bottom of the clip (why a post did not start);
    // empty hides it.
    void setStatus(const QString &text);
    QString status() const;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void setPrivacy(const QString &privacy);

    QString m_videoURL;
    std::function<void(const QString &)> m_onPost;
    std::function<void()> m_onRetake;
    std::function<void()> m_onCancel;
    QString m_privacy = QStringLiteral("public");
    void pause();

    QObject *m_player = nullptr;
    QMetaObject::Connection m_loopObserver;
    ReelVideoPlayerView *m_playerView = nullptr;
    QLabel *m_status = nullptr;
    QButtonGroup *m_privacyGroup = nullptr;
};
