#pragma once
// A small window with two colours to film: a film of one flat colour is no
// film (header only: for tests that link the widgets).
#include <QPalette>
#include <QWidget>

class FilmPanel : public QWidget {
public:
    FilmPanel()
    {
        resize(90, 160);
        QPalette palette;
        palette.setColor(QPalette::Window, Qt::darkCyan);
        setPalette(palette);
        setAutoFillBackground(true);
        auto *half = new QWidget(this);
        half->setGeometry(0, 0, 45, 160);
        QPalette white;
        white.setColor(QPalette::Window, Qt::white);
        half->setPalette(white);
        half->setAutoFillBackground(true);
    }
};
