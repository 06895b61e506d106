#pragma once
#include <QColor>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <QCoro/QCoroTask>

// A contact's round picture, 28 points across: the picture from its link in
// black and white once it has loaded, else the first letter of the name on a
// faint disc. A ring can be drawn over the outline.
class CallOverlayAvatar : public QWidget {
    Q_OBJECT
public:
    static constexpr int loadTimeoutMs = 15000;

    CallOverlayAvatar(const QString &fullName, const std::optional<QString> &pfpUrl, QWidget *parent = nullptr);
    ~CallOverlayAvatar() override;

    void setRing(const QColor &color, double width);
    QString placeholderLetter() const { return m_letter; }
    bool hasPicture() const { return !m_picture.isNull(); }

    // Black and white with contrast 1.1, as the sidebar shows pictures.
    static QImage monochrome(const QImage &image);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QCoro::Task<> load(QUrl url);

    QString m_letter;
    QImage m_picture;
    QColor m_ring = Qt::transparent;
    double m_ringWidth = 0;
};
