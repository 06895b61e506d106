#pragma once
#include <QString>
#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;

// A labelled single-line text or password field in a rounded box, with an
// optional trailing widget (e.g. a show-password toggle).
class EditorialField : public QWidget {
    Q_OBJECT
public:
    EditorialField(const QString &label, const QString &placeholder, bool isSecure = false,
                   QWidget *trailing = nullptr, std::function<void()> onSubmit = {}, QWidget *parent = nullptr);

    QString text() const;
    // Only writes when the text differs, so the cursor stays while typing.
    void setText(const QString &text);
    bool isSecure() const { return m_secure; }
    void setSecure(bool secure);
    QLineEdit *input() const { return m_input; }
    QLabel *labelWidget() const { return m_label; }

    std::function<void()> onSubmit;

signals:
    void textEdited(const QString &text);

private:
    QLabel *m_label;
    QLineEdit *m_input;
    bool m_secure;
};
