#pragma once
#include <QImage>
#include <QString>
#include <QWidget>
#include <QCoro/QCoroTask>

class QUrl;

// A round user photo fetched from its address (http or https only), shown grey
// with a little extra contrast; a panel-coloured circle stands in while it
// loads, when the address is empty or invalid, and when loading fails.
class AvatarView : public QWidget {
    Q_OBJECT
public:
    AvatarView(int side, qreal contrast, QWidget *parent = nullptr);
    void load(const QString &address);
    // A paper ring around the circle (the profile step's photo).
    void setRing(qreal width, qreal opacity);
    bool hasImage() const { return !m_image.isNull(); }
    static bool isLoadableAddress(const QString &address);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QCoro::Task<> fetch(QUrl url);
    QImage m_image;
    QString m_address;
    qreal m_contrast;
    qreal m_ringWidth = 0;
    qreal m_ringOpacity = 0;
};
