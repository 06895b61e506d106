#pragma once
#include <QColor>
#include <QImage>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <optional>

// The 32 by 32 round picture of a person in the contact picker: the avatar
// once it has loaded, else the initials circle (a bare circle when there is no
// name to take a letter from), always with a thin ring.
class ContactAvatar : public QWidget {
    Q_OBJECT
public:
    static constexpr int side = 32;

    ContactAvatar(const std::optional<QString> &address, const QString &initialsSource, const QColor &ring,
                  QWidget *parent = nullptr);

    // The upper-cased first user-perceived character, empty for an empty text.
    static QString initial(const QString &text);
    // The address as a URL; none when it is absent, empty or does not parse.
    static std::optional<QUrl> parseAddress(const std::optional<QString> &address);

    QString initials() const { return m_initial; }
    bool showsPicture() const { return !m_picture.isNull(); }
    QColor ring() const { return m_ring; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<QUrl> m_url;
    QString m_initial;
    QColor m_ring;
    QImage m_picture;
};
