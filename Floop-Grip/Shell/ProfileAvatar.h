#pragma once
#include <QWidget>

class NimboThumbnail;

// The user's round avatar: the initial of the stored user name on a faint blue
// circle, covered by the profile picture once (and if) it loads.
class ProfileAvatar : public QWidget {
    Q_OBJECT
public:
    explicit ProfileAvatar(int size, QWidget *parent = nullptr);
    // `initial` is drawn when no picture shows; `avatarURL` may be empty or invalid.
    void setContent(const QString &username, const QString &avatarURL);
    QString initial() const { return m_initial; }
    static QString initialOf(const QString &username);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_size;
    QString m_initial;
    QString m_avatarURL;
    NimboThumbnail *m_picture = nullptr;
};
