#pragma once
#include <QObject>
#include <QString>

// A holder for live speech recognition. Recorded audio is transcribed by the quick
// voice floop instead; this keeps the published state a live recogniser would
// have and starts nothing.
class SpeechManager : public QObject {
    Q_OBJECT
public:
    explicit SpeechManager(QObject *parent = nullptr);

    QString transcribedText() const { return m_transcribedText; }
    bool isListening() const { return m_isListening; }
    bool authorized() const { return m_authorized; }

    void startListening();
    void stopListening();

signals:
    void changed();

private:
    QString m_transcribedText;
    bool m_isListening = false;
    bool m_authorized = false;
};
