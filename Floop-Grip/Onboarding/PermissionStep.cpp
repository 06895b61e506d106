/*
 * Lays out one device page and drives its button through two states. The first press checks for
 * the device and queues the answer; when that runs, the button is retitled, and the next press
 * calls onNext. The result of the check affects only the log and the missing-device text, not
 * whether the user can go on.
 */
#include "PermissionStep.h"

#include "Eyebrow.h"
#include "Log.h"
#include "MediaModule.h"
#include "OnboardingStyle.h"
#include "PrimaryButton.h"
#include "Theme.h"

#include <QLabel>
#include <QMetaObject>
#include <QVBoxLayout>

PermissionStep::PermissionStep(Media media, const Texts &texts, std::function<void()> next, QWidget *parent)
    : QWidget(parent), onNext(std::move(next)), m_media(media), m_texts(texts)
{
    using S = OnboardingStyle;
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    auto *eyebrow = new Eyebrow(texts.eyebrow, this);
    eyebrow->setObjectName(QStringLiteral("eyebrow"));
    column->addWidget(eyebrow);
    auto *heading = S::label(texts.heading, S::font(36, QFont::Normal, S::Design::serif, -0.5), Theme::paper(), this);
    heading->setObjectName(QStringLiteral("heading"));
    column->addWidget(heading);
    auto *explanation = S::label(texts.explanation, S::font(12), Theme::muted(), this, true);
    explanation->setObjectName(QStringLiteral("explanation"));
    column->addWidget(explanation);
    column->addSpacing(4);
    m_button = new PrimaryButton(texts.requestTitle, false, [this] { press(); }, this);
    m_button->setObjectName(QStringLiteral("primaryButton"));
    column->addWidget(m_button);
    m_missing = S::label(texts.missing, S::font(12), Theme::paper(), this, true);
    m_missing->setObjectName(QStringLiteral("deviceMissing"));
    m_missing->hide();
    column->addWidget(m_missing);
    // Comes last because it uses both m_button and m_missing.
    refresh();
}

bool PermissionStep::deviceAvailable(Media media)
{
    MediaModule *devices = MediaModule::get();
    // Without a media module the device counts as absent.
    if (!devices)
        return false;
    return media == Media::audio ? devices->hasAudioInput() : devices->hasVideoInput();
}

void PermissionStep::press()
{
    if (m_requested) {
        if (onNext)
            onNext();
        return;
    }
    // m_requested stays false until the queued answer runs, so a quick second press checks again
    // instead of moving on.
    const bool present = deviceAvailable(m_media);
    Log::line(QStringLiteral("Onboarding"), QStringLiteral("%1 %2")
                                                .arg(m_media == Media::audio ? QStringLiteral("microphone")
                                                                             : QStringLiteral("camera"),
                                                     present ? QStringLiteral("found") : QStringLiteral("not found")));
    // The answer arrives later, as a system prompt's would.
    QMetaObject::invokeMethod(this, [this, present] {
        // The step is the context object of the queued call, so Qt drops the call if the step is
        // destroyed first.
        m_requested = true;
        m_found = present;
        refresh();
    }, Qt::QueuedConnection);
}

void PermissionStep::refresh()
{
    m_button->setTitle(m_requested ? QStringLiteral("Continue") : m_texts.requestTitle);
    // Needs all three: asked, not found, and a text to show. A page with an empty text shows
    // nothing even when the device is absent.
    m_missing->setVisible(m_requested && !m_found && !m_texts.missing.isEmpty());
}
