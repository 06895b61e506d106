#pragma once
#include <QPointer>
#include <QWidget>

class DekClampedText;
class QLabel;
class QProgressBar;
class QPushButton;
class UpdateChecker;

// The blue offer under the masthead while a newer release exists: dismiss or
// install it, then a spinner and progress bar while installing, and the
// installer's error in red under whichever row is shown. It hides itself while
// no update is available.
class UpdateBanner : public QWidget {
    Q_OBJECT
public:
    explicit UpdateBanner(UpdateChecker *checker, QWidget *parent = nullptr);

private:
    void refresh();
    void buildRows();
    void paintEvent(QPaintEvent *event) override;

    QPointer<UpdateChecker> m_checker;
    QWidget *m_offer = nullptr;
    QLabel *m_title = nullptr;
    DekClampedText *m_notes = nullptr;
    QWidget *m_installing = nullptr;
    QLabel *m_installingTitle = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_error = nullptr;
};
