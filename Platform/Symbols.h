#pragma once
#include <QIcon>
#include <QString>

// Named symbols (the names views use, e.g. "mic.fill", "xmark") drawn from the
// bundled SVG files in resources/symbols/<name>.svg. A name without a file gets a
// neutral placeholder so a missing icon never breaks a view.
class Symbols {
public:
    static QIcon icon(const QString &name);
    static QString path(const QString &name); // empty when no file exists
};
