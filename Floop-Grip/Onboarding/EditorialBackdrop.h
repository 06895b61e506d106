#pragma once
#include <QImage>
#include <QWidget>

#include <functional>

class QPainter;
class QTimer;

// The onboarding's full-window background: a monochrome photograph, a dark
// gradient, a blue and an orange glow and a faint grid. The whole backdrop
// fades per step through `backdropOpacity`. One made while its photograph is
// still being prepared shows nothing until it is, then fades in.
class EditorialBackdrop : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qreal backdropOpacity READ backdropOpacity WRITE setBackdropOpacity)
public:
    explicit EditorialBackdrop(QWidget *parent = nullptr);
    static QString photoPath();
    // Starts decoding the photograph for a backdrop of `shown` size on a
    // thread of its own (with `load`, loadPhoto unless given), and drawing the
    // whole backdrop at full opacity over `under` (its parent's background);
    // the next backdrop of that size takes both from there instead of
    // decoding the photograph itself, and does not wait for them.
    using PhotoLoader = std::function<QImage(const QSize &)>;
    static void preparePhoto(const QSize &shown, const QColor &under, PhotoLoader load = {});
    // The photograph decoded to cover `shown` and greyed (any thread).
    static QImage loadPhoto(const QSize &shown);
    bool hasPhoto() const { return !m_photo.isNull(); }
    // Whether the backdrop is drawn in full: its photograph has come and
    // faded in.
    bool isSettled() const { return m_arrival == 1.0; }
    // How long a photograph that comes after the first frame takes to fade in.
    static constexpr int arrivalFadeMs = 300;
    const QImage &photo() const { return m_photo; }
    qreal backdropOpacity() const { return m_opacity; }
    void setBackdropOpacity(qreal opacity);
    // Grey, with the contrast stretched about the middle grey.
    static QImage desaturated(const QImage &image, qreal contrast);

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    // The photograph scaled to cover `size` and cropped to it, centred.
    static QImage covering(const QImage &photo, const QSize &size);
    // m_scaled made for the current size, unless it already is.
    void fitPhoto();
    // Every layer at `opacity`, `scaled` being the photograph covering `r`.
    static void paintLayers(QPainter &p, const QRectF &r, const QImage &scaled, qreal opacity);

    QImage m_photo;
    QImage m_scaled;
    // The backdrop drawn ahead at full opacity over m_frameUnder, if it was.
    QImage m_frame;
    QColor m_frameUnder;
    qreal m_opacity = 1.0;
    // How far the backdrop has faded in: below 1 only while a photograph
    // prepared ahead came after the backdrop was made.
    qreal m_arrival = 1.0;
    QTimer *m_waitForPhoto = nullptr;
    // The size whose layers are being prepared for this backdrop.
    QSize m_preparedFor;
    // Takes the prepared layers once they are made: false until then.
    bool takePrepared();
};
