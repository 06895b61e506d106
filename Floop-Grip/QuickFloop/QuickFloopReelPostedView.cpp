/*
 * Lays out a fixed card with a title, a check mark and the word POSTED in one centred column; it
 * has no behaviour of its own, and closing is left to the panel's owner.
 */
#include "QuickFloopReelPostedView.h"

#include "ReelStyle.h"

#include <QLabel>
#include <QVBoxLayout>

QuickFloopReelPostedView::QuickFloopReelPostedView(QWidget *parent) : HudCard(parent, 28)
{
    // Same size as QuickFloopReelHUD::postedSize; change both together.
    setFixedSize(240, 240);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(18);
    layout->setAlignment(Qt::AlignCenter);
    layout->addWidget(label(QStringLiteral("QUICK FLOOP"), hudFont(9, QFont::DemiBold, 3.0), 0.55, this));
    auto *check = new QLabel(this);
    check->setObjectName(QStringLiteral("checkmark"));
    check->setPixmap(ReelStyle::symbol(QStringLiteral("checkmark.circle"), 50, 1.0));
    check->setAlignment(Qt::AlignCenter);
    layout->addWidget(check);
    layout->addWidget(label(QStringLiteral("POSTED"), hudFont(16, QFont::Light, 4.0), 1.0, this));
}
