#pragma once
#include <QObject>
#include <QPointer>
#include <QSize>
#include <functional>
#include <optional>

class FloopUploader;
class QTimer;
class QuickFloopRecorder;
#include "SilentPanel.h"

// Presents the quick camera reel's steps in one floating panel in the middle
// of the screen: built on the first step of a reel, its content swapped and its
// size changed (re-centred) from step to step, closed when the reel ends so the
// next reel gets a new one. While the panel holds the keyboard, Space and
// Escape go to the handlers the current step set.
class QuickFloopReelHUD : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int postedHideMs = 3000;  // the posted step closes by itself
        int previewTickMs = 1000; // the recording clock
        int resizeAnimationMs = 180;
    };
    static constexpr QSize previewSize{340, 620};
    static constexpr QSize reviewSize{340, 700};
    static constexpr QSize uploadingSize{280, 220};
    static constexpr QSize postedSize{240, 240};

    explicit QuickFloopReelHUD(QObject *parent = nullptr);
    explicit QuickFloopReelHUD(Timing timing, QObject *parent = nullptr);
    ~QuickFloopReelHUD() override;

    void showPreview(QuickFloopRecorder *recorder, std::function<void()> onRecordToggle, std::function<void()> onCancel);
    // `privacy`: the choice to show, when the clip comes back after a failed post.
    void showReview(const QString &videoURL, std::function<void(const QString &)> onPost, std::function<void()> onRetake,
                    std::function<void()> onCancel, const std::optional<QString> &privacy = std::nullopt);
    void showUploading(FloopUploader *uploader);
    // Notes on the step on show: why a post did not start (review), that the
    // post waits for another one (uploading; empty: the uploader's state).
    void setReviewStatus(const QString &text);
    void setUploadingNote(const QString &note);
    void showPosted();
    // Closes the panel after a while (the posted step, a failed post).
    void hideAfter(int ms);
    void hide();

    SilentPanel *panel() const { return m_panel; }
    bool hasKeyMonitor() const { return m_keyMonitor != nullptr; }
    bool hasSpaceHandler() const { return bool(onSpace); }
    bool hasEscapeHandler() const { return bool(onEscape); }

private:
    class KeyMonitor;
    void present(QWidget *view, QSize size);

    Timing m_timing;
    QPointer<SilentPanel> m_panel;
    KeyMonitor *m_keyMonitor = nullptr;
    std::function<void()> onSpace;
    std::function<void()> onEscape;
    QTimer *m_hideTimer = nullptr;
};
