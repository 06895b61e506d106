#pragma once
#include <QPointer>
#include <QWidget>

class ContentView;
class QLabel;
class QPushButton;
class UploadProgressBar;

// The Home tab: the session notice, the four action tiles (Quick Floop, 1:1 Call,
// Group, Voice), the shared uploader's progress and last posted link, and the
// quick-floop shortcut card. Its actions are the main view's.
class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(ContentView *owner, QWidget *parent = nullptr);
    // Re-reads everything it shows (also done on every change of the models).
    void refresh();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QPushButton *actionTile(const QString &icon, const QString &emoji, const QString &label);

    QPointer<ContentView> m_owner;
    QWidget *m_notice;
    QWidget *m_progressBox;
    UploadProgressBar *m_progressBar;
    QLabel *m_status;
    QPushButton *m_link;
    QLabel *m_linkText;
    QPushButton *m_shortcutCard;
    QWidget *m_shortcutActive;
};
