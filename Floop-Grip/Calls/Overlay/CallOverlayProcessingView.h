#pragma once
#include <QString>
#include <QWidget>

class QLabel;

// Covers the call page, dimmed, while a stopped recording is being finished.
class CallOverlayProcessingView : public QWidget {
    Q_OBJECT
public:
    explicit CallOverlayProcessingView(QWidget *parent = nullptr);
    // The call's host, named in the branding line.
    void setHostUsername(const QString &hostUsername);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_host;
};
