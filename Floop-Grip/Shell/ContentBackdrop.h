#pragma once
#include <QImage>
#include <QString>
#include <QWidget>

// The content area's backdrop: black, the tab's picture in grey at 30 %, a dark
// top-to-bottom gradient and a faint blue glow near the top right.
class ContentBackdrop : public QWidget {
    Q_OBJECT
public:
    explicit ContentBackdrop(QWidget *parent = nullptr);
    // The picture's name ("model-shades-bw"...); a missing picture leaves the layer out.
    void setPicture(const QString &name);
    QString pictureName() const { return m_name; }
    bool hasPicture() const { return !m_picture.isNull(); }
    static QImage loadPicture(const QString &name);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_name;
    QImage m_picture;
};
