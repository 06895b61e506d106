#pragma once
#include <QWidget>

// The reel's floating window: frameless, above other windows, shown without
// taking the focus, but able to hold the keyboard once clicked. Space and Escape
// that no handler took end here without any effect.
class SilentPanel : public QWidget {
    Q_OBJECT
public:
    explicit SilentPanel(QWidget *parent = nullptr);
    // Replaces the content (the old one is deleted).
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QWidget *m_content = nullptr;
};
