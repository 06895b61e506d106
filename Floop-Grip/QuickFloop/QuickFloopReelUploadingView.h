#pragma once
#include "QuickFloopUploadingView.h"

// The reel's posting step: the shared uploader's percentage, bar and status,
// laid out exactly like the quick voice floop's.
class QuickFloopReelUploadingView : public QuickFloopUploadingView {
    Q_OBJECT
public:
    explicit QuickFloopReelUploadingView(FloopUploader *uploader, QWidget *parent = nullptr);
};
