// The OpenGL surface that readies a page's panel (DraggablePanel::
// prepareForWebPage), built as a module of its own: Qt's OpenGL widgets and
// the OpenGL module under them are loaded with the first such panel, not with
// the program.
#include "WebPageSurface.h"

#include <QOpenGLWidget>

extern "C" Q_DECL_EXPORT QWidget *fg_webPageSurface(QWidget *parent)
{
    return new QOpenGLWidget(parent);
}
