/*
 * Builds the overlay's ordinary controls: a recording badge or failure notice at the top right,
 * and the invite and record buttons at the bottom right. setState alone decides what is visible
 * and keeps a copy of the state, which the record button reads when clicked to choose between
 * start and stop. Clicks only emit requests, so the look changes when the owner answers with a new
 * state.
 */
#include "CallOverlayNormalView.h"

#include "CallOverlayFittedText.h"
#include "CallOverlayPill.h"
#include "CallOverlayRecordButton.h"
#include "CallOverlayStyle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

using S = CallOverlayStyle;

CallOverlayNormalView::CallOverlayNormalView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("normalView"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);

    // A failure is as wide as the call area allows, so that it reads in a few lines.
    auto *top = new QHBoxLayout;
    top->setContentsMargins(S::topRowMargin, S::topRowMargin, S::topRowMargin, 0);
    top->addStretch(1);
    m_badge = new CallOverlayPill(this);
    m_badge->setObjectName(QStringLiteral("recordingBadge"));
    m_badge->setProperty("overlayHit", true);
    m_badge->setFill(S::red(0.7), 12);
    m_badge->row()->setContentsMargins(10, 5, 10, 5);
    m_badge->row()->setSpacing(5);
    m_badge->row()->addWidget(S::disc(8, S::red()));
    m_badgeText = S::label(QString(), S::font(11, QFont::Bold, S::Design::monospaced), S::white());
    m_badgeText->setObjectName(QStringLiteral("recordingBadgeText"));
    m_badge->row()->addWidget(m_badgeText);
    top->addWidget(m_badge);
    m_statusPill = new CallOverlayPill(this);
    m_statusPill->setObjectName(QStringLiteral("failedStatusPill"));
    m_statusPill->setProperty("overlayHit", true);
    m_statusPill->setFill(S::black(0.7), 8);
    // Preferred lets the row give the pill less width than it asks for; the label inside then
    // wraps onto more lines.
    m_statusPill->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_statusPill->row()->setContentsMargins(8, S::statusPadding, 8, S::statusPadding);
    m_statusLabel = new CallOverlayFittedText(S::statusLines, this);
    m_statusLabel->setFont(S::font(10, QFont::Normal, S::Design::monospaced));
    // Has to follow setFont, because fitInto takes the current font as the largest size and
    // shrinks from there down to the floor.
    m_statusLabel->fitInto(S::statusTextRoom(S::statusPadding), S::statusFloorSize);
    S::setLabelColor(m_statusLabel, S::red());
    m_statusLabel->setObjectName(QStringLiteral("failedStatusLabel"));
    m_statusPill->row()->addWidget(m_statusLabel);
    top->addWidget(m_statusPill);
    column->addLayout(top);
    column->addStretch(1);

    auto *bottom = new QHBoxLayout;
    bottom->setContentsMargins(16, 0, 16, 80);
    bottom->addStretch(1);
    // Opens the contacts sidebar; nothing else in the overlay does.
    m_inviteButton = new CallOverlayPill(this);
    m_inviteButton->setObjectName(QStringLiteral("openContactsButton"));
    m_inviteButton->setProperty("overlayHit", true);
    m_inviteButton->setToolTip(QStringLiteral("Invite contacts"));
    m_inviteButton->setFill(S::black(0.35), 18);
    m_inviteButton->setFixedSize(36, 36);
    m_inviteButton->row()->addWidget(S::symbolLabel(QStringLiteral("person.badge.plus"), 16, S::white(0.85)), 0,
                                     Qt::AlignCenter);
    connect(m_inviteButton, &QAbstractButton::clicked, this, &CallOverlayNormalView::openContactsRequested);
    bottom->addWidget(m_inviteButton);
    bottom->addSpacing(8);
    m_recordButton = new CallOverlayRecordButton(36, 24, 0.6, this);
    m_recordButton->setObjectName(QStringLiteral("recordButton"));
    m_recordButton->setProperty("overlayHit", true);
    // Hidden, it keeps its place: the invite button stays put.
    QSizePolicy keepPlace = m_recordButton->sizePolicy();
    // sizePolicy() returns a copy, so the change only counts once it is set back on the button.
    keepPlace.setRetainSizeWhenHidden(true);
    m_recordButton->setSizePolicy(keepPlace);
    // Reads m_state at the moment of the click. Starting from this button is always in fullAV
    // mode.
    connect(m_recordButton, &QAbstractButton::clicked, this, [this] {
        if (m_state.recording)
            emit stopRecordingRequested();
        else
            emit startRecordingRequested(RecordingMode::fullAV);
    });
    bottom->addWidget(m_recordButton);
    column->addLayout(bottom);
}

void CallOverlayNormalView::setState(const State &state)
{
    // Stored whole for the record button's click handler, which has no other way to know whether a
    // recording runs.
    m_state = state;
    m_badge->setVisible(state.recording);
    m_badgeText->setText(QStringLiteral("REC ") + state.formattedDuration);
    // The badge and the failure pill never show together: while recording, a failure text is held
    // back, and it appears once a state arrives with recording off and the text still set.
    m_statusPill->setVisible(!state.recording && !state.failedStatus.isEmpty());
    // This setText also picks the font size again for the new text, so a short failure after a
    // long one returns to full size.
    m_statusLabel->setText(state.failedStatus);
    S::setLabelColor(m_statusLabel, S::statusColor(state.failedSeverity));
    // The look follows the state rather than the click, so the button does not show stop until the
    // recording is reported as running.
    m_recordButton->setStopLook(state.recording);
    // A running recording can always be stopped.
    m_recordButton->setVisible(state.recording || state.canStartRecording);
    // This button needs no reserved place when hidden: the stretch to its left takes up the space
    // and the record button stays at the right edge.
    m_inviteButton->setVisible(state.canOpenContacts);
}
