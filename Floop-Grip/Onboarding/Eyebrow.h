#pragma once
#include <QLabel>

// The small spaced-out capital label above a heading.
class Eyebrow : public QLabel {
    Q_OBJECT
public:
    explicit Eyebrow(const QString &text, QWidget *parent = nullptr);
};
