#pragma once
#include <QPointer>
#include <QWidget>

class CloseFriendsStep;
class QLabel;
class QLineEdit;
class QAbstractButton;
class QPushButton;
class QVBoxLayout;

// "How do you know ...?": the modal sheet over the onboarding window where the
// user picks relationships (and for coworkers and investors an organisation)
// for one person. It shows the circle step's state and reports back to it;
// Escape closes it like its close button.
class RelationshipSheet : public QWidget {
    Q_OBJECT
public:
    RelationshipSheet(CloseFriendsStep &step, QWidget *overlayParent);
    void refresh();
    QWidget *panel() const { return m_panel; }

protected:
    void paintEvent(QPaintEvent *) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *) override;

private:
    QPointer<CloseFriendsStep> m_step;
    QWidget *m_panel;
    QLabel *m_title;
    QList<QWidget *> m_relationshipRows;
    QWidget *m_companyBlock;
    QLabel *m_companyLabel;
    QLineEdit *m_companyField;
    QVBoxLayout *m_companyRows;
    QAbstractButton *m_confirm;
};
