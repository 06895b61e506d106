#pragma once
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QWidget>

// The content area's backdrop: black, the tab's picture in grey at 30 %, a dark
// top-to-bottom gradient and a faint blue glow near the top right.
class ContentBackdrop : public QWidget {
    Q_OBJECT
public:
    // The popover's size: pictures are decoded for at least this much.
    static constexpr int popoverCoverWidth = 460;
    static constexpr int popoverCoverHeight = 600;

    explicit ContentBackdrop(QWidget *parent = nullptr);
    // The picture's name ("model-shades-bw"...); a missing picture leaves the layer out.
    // The picture is decoded on a worker and shows once ready (hasPicture()).
    void setPicture(const QString &name);
    QString pictureName() const { return m_name; }
    bool hasPicture() const { return !m_picture.isNull(); }
    // The picture decoded at no more than what covers `cover` (the pictures
    // are larger than the window they fill; decoding them whole costs start-up
    // time and memory for nothing).
    static QImage loadPicture(const QString &name, const QSize &cover = QSize());

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void showPicture(const QImage &picture);
    void decode(const QString &name, const QSize &cover);

    QString m_name;
    // Pictures decoded for m_decodedCover, by name: switching back to a tab
    // decodes nothing.
    QHash<QString, QImage> m_decoded;
    QSize m_decodedCover;
    // Shown at least once; until then a picture waits, decoded for this.
    bool m_shown = false;
    QSize m_waitingCover;
    QImage m_picture;
    // The picture scaled to fill the current size, made once per size rather
    // than on every paint.
    QPixmap m_filled;
};
