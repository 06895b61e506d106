#include "PageLoadingLayer.h"

#include "CallOverlayStyle.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

PageLoadingLayer::PageLoadingLayer(const QString &objectName, const QString &text, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(objectName);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *column = new QVBoxLayout(this);
    column->setAlignment(Qt::AlignCenter);
    QLabel *line = CallOverlayStyle::label(text, CallOverlayStyle::font(11, QFont::Medium),
                                           CallOverlayStyle::white(0.6), this);
    line->setAlignment(Qt::AlignCenter);
    column->addWidget(line, 0, Qt::AlignHCenter);
}

void PageLoadingLayer::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (m_painted)
        QTimer::singleShot(0, this, std::exchange(m_painted, nullptr));
}
