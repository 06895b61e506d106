#pragma once
#include <QLabel>

// One line of text that ends in an ellipsis when it does not fit its width.
class NimboElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit NimboElidedLabel(const QString &text, QWidget *parent = nullptr);
    QString fullText() const { return m_full; }
    void setFullText(const QString &text);
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();
    QString m_full;
};
