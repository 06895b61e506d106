#pragma once
#include <QAbstractButton>
#include <QColor>
#include <QString>

// One tab button of the main view's sidebar: a symbol tinted in the selection
// colour, or an emoji in its own colours, above a short label.
class SidebarButton : public QAbstractButton {
    Q_OBJECT
public:
    SidebarButton(const QString &symbol, const QString &emoji, const QString &label, QWidget *parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    // Drawn while the button has the focus from the keyboard (Tab, Backtab).
    bool showsFocusMark() const { return m_focusMark; }
    QColor labelColor() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QString m_symbol;
    QString m_emoji;
    QString m_label;
    bool m_selected = false;
    bool m_focusMark = false;
};
