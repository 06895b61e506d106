#pragma once
#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

// A floop's picture in a rounded frame: a plain fill until (and unless) the image
// at the given address has loaded, then the image scaled to fill the frame; an
// optional symbol sits centred on top.
class NimboThumbnail : public QWidget {
    Q_OBJECT
public:
    NimboThumbnail(const QSize &size, double radius, const QColor &fill, QWidget *parent = nullptr);
    // Only http and https addresses are fetched, each once per run for every
    // view (the shared picture cache); anything else keeps the fill.
    void load(const QString &address);
    void setOverlay(const QPixmap &symbol) { m_overlay = symbol; update(); }
    bool hasImage() const { return !m_image.isNull(); }
    // Whether a load was started for a usable address.
    bool hasSource() const { return m_hasSource; }
    static bool isLoadableAddress(const QString &address);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void showPicture(const QImage &image);
    QString m_key;
    double m_radius;
    QColor m_fill;
    QPixmap m_image;
    QPixmap m_overlay;
    bool m_hasSource = false;
};
