#pragma once
#include <QString>
#include <QWidget>

class QLabel;

// While a Full A/V recording runs, the only overlay content: a small block in
// the top-right corner with the clock, the stop square and the branding line,
// leaving the call page free to be filmed.
class CallOverlayFullAVView : public QWidget {
    Q_OBJECT
public:
    struct State {
        QString formattedDuration;
        QString hostUsername;
    };

    explicit CallOverlayFullAVView(QWidget *parent = nullptr);
    void setState(const State &state);

signals:
    void stopRecordingRequested();

private:
    QLabel *m_clock;
    QLabel *m_host;
};
