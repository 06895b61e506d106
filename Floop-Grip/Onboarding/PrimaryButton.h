#pragma once
#include <QAbstractButton>
#include <functional>

// The wide pill-shaped main action: dark capitals on a paper pill, dimmed and
// inert while disabled.
class PrimaryButton : public QAbstractButton {
    Q_OBJECT
public:
    PrimaryButton(const QString &title, bool disabled, std::function<void()> action, QWidget *parent = nullptr);
    QString title() const { return m_title; }
    void setTitle(const QString &title);
    void setDisabledState(bool disabled);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    std::function<void()> action;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_title;
};
