#pragma once
#include <QObject>
#include <QPointer>

class ChatManager;
class FloopAccount;
class FloopUploader;
class NimboManager;
class QWidget;

// Presenter of a separate agent window holding the agent hub. The hub normally
// lives in the popover's Nimbo tab; this window is for callers that want it on
// its own.
class NimboWindow : public QObject {
    Q_OBJECT
public:
    explicit NimboWindow(QObject *parent = nullptr);
    ~NimboWindow() override;

    void open(NimboManager *nimboManager, FloopAccount *account, FloopUploader *uploader, ChatManager *chatManager);
    void close();
    bool isOpen() const;

private:
    QPointer<QWidget> m_window;
};
