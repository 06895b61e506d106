#pragma once
#include <QImage>
#include <QWidget>

// The onboarding's full-window background: a monochrome photograph, a dark
// gradient, a blue and an orange glow and a faint grid. The whole backdrop
// fades per step through `backdropOpacity`.
class EditorialBackdrop : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal backdropOpacity READ backdropOpacity WRITE setBackdropOpacity)
public:
    explicit EditorialBackdrop(QWidget *parent = nullptr);
    static QString photoPath();
    // Starts decoding the photograph for a backdrop of `shown` size on a
    // thread of its own; the next backdrop of that size takes it from there
    // instead of decoding it itself.
    static void preparePhoto(const QSize &shown);
    // The photograph decoded to cover `shown` and greyed (any thread).
    static QImage loadPhoto(const QSize &shown);
    bool hasPhoto() const { return !m_photo.isNull(); }
    const QImage &photo() const { return m_photo; }
    qreal backdropOpacity() const { return m_opacity; }
    void setBackdropOpacity(qreal opacity);
    // Grey, with the contrast stretched about the middle grey.
    static QImage desaturated(const QImage &image, qreal contrast);

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    QImage m_photo;
    QImage m_scaled;
    qreal m_opacity = 1.0;
};
