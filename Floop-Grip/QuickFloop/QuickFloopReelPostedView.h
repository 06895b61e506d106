#pragma once
#include "HudCard.h"

// The reel's short confirmation after a post: no link, no button.
class QuickFloopReelPostedView : public HudCard {
    Q_OBJECT
public:
    explicit QuickFloopReelPostedView(QWidget *parent = nullptr);
};
