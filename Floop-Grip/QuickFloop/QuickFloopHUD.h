#pragma once
#include <QObject>
#include <QPointer>
#include <QSize>
#include <functional>

class FloopUploader;
#include "HudPanel.h"
class QWidget;

// Presents the quick voice floop's floating panel: the recording view, the
// posting view and the posted view. The panel is built by the first show, reused
// (content swapped, resized, re-centred) by later ones, and dropped by hide().
class QuickFloopHUD : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int postedCloseMs = 8000;
    };
    static constexpr QSize recordingSize{240, 320};
    static constexpr QSize uploadingSize{280, 220};
    static constexpr QSize postedSize{240, 280};

    explicit QuickFloopHUD(QObject *parent = nullptr);
    explicit QuickFloopHUD(Timing timing, QObject *parent = nullptr);
    ~QuickFloopHUD() override;

    HudPanel *panel() const { return m_panel; }

    void show(std::function<void()> onStop, std::function<void()> onCancel);
    void showUploading(FloopUploader *uploader);
    // Closes itself after postedCloseMs unless other content replaced it.
    void showPosted(const QString &url);
    void hide();

private:
    void present(QWidget *view, QSize size);

    Timing m_timing;
    QPointer<HudPanel> m_panel;
    quint64 m_generation = 0;
};
