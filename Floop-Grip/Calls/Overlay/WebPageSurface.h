#pragma once
#include <QString>

class QWidget;

// The module that makes a page panel's OpenGL surface (fg_glsurface), and the
// C function it exports: a hidden-until-shown QOpenGLWidget made with `parent`.
namespace WebPageSurface {
inline const QString fileName = QStringLiteral("libfg_glsurface.so");
constexpr const char *entryName = "fg_webPageSurface";
using Entry = QWidget *(*)(QWidget *parent);
} // namespace WebPageSurface
