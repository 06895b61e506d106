#pragma once
#include <QString>

// The one character that stands for the agent wherever the agent side shows or sends it.
struct NimboEmoji {
    static QString agent() { return QStringLiteral("\U0001F916"); }
};
