#pragma once
#include <QWidget>
#include <functional>

class PrimaryButton;
class QLabel;

// The microphone and camera steps: one design, two sets of texts. The first
// press asks for the device, the second ("Continue") moves on.
//
// Linux has no permission prompt for capture devices: asking means checking
// that such a device exists. Like a system prompt's answer, the outcome does not
// change the flow.
class PermissionStep : public QWidget {
    Q_OBJECT
public:
    enum class Media { audio, video };
    struct Texts {
        QString eyebrow;
        QString heading;
        QString explanation;
        QString requestTitle;
        // Said under the button once asked when no such device is found
        // (nothing is said when empty).
        QString missing;
    };

    PermissionStep(Media media, const Texts &texts, std::function<void()> onNext, QWidget *parent = nullptr);
    bool requested() const { return m_requested; }
    // Whether a device of the kind is present; the answer of the "request".
    static bool deviceAvailable(Media media);

    std::function<void()> onNext;

private:
    void press();
    void refresh();
    Media m_media;
    Texts m_texts;
    bool m_requested = false;
    bool m_found = true;
    PrimaryButton *m_button;
    QLabel *m_missing;
};
