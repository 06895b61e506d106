/*
 * Hands everything to the base view, whose layout and refresh do all the work.
 */
#include "QuickFloopReelUploadingView.h"

QuickFloopReelUploadingView::QuickFloopReelUploadingView(FloopUploader *uploader, QWidget *parent)
    : QuickFloopUploadingView(uploader, parent)
{
}
