#pragma once
// Header only: it drives the program's call and room panels, which the
// shared fakes library does not link; the page tests that include it do.
#include "AudioRecorder.h"
#include "CallManager.h"
#include "CallWebView.h"
#include "CallWindow.h"
#include "CameraManager.h"
#include "DraggablePanel.h"
#include "Endpoints.h"
#include "FakeAudioBackend.h"
#include "SfuRoomManager.h"
#include "SfuRoomWebView.h"
#include "SfuRoomWindow.h"
#include "TestHome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTest>
#include <QWebEnginePage>
#include <csignal>
#include <memory>
#include <optional>
#include <sys/types.h>

// The call and room panels with their real pages, as the page tests drive
// them: a fresh home, the pages' origin (nothing is fetched from it) and the
// program's own microphone monitor on a stand-in, which must get the
// microphone back whenever a page lets it go. Every wait returns whether it
// was met, for the test to check: the bounds are for a hang, generous on a
// busy machine.
class PageTestDriver {
public:
    // For each test function: false when the monitor did not start.
    bool start()
    {
        m_home = std::make_unique<TestHome>();
        qputenv("FG_SIGNALLING_URL", "http://127.0.0.1:9");
        Endpoints::reload();
        m_backend = std::make_shared<FakeAudioBackend>();
        m_backend->devices = {{22, QStringLiteral("USB Headset")}};
        m_backend->defaultId = 22;
        m_backend->setFormat(0, {48000, 1});
        m_recorder = std::make_unique<AudioRecorder>(m_backend);
        m_camera = std::make_unique<CameraManager>();
        m_recorder->refreshDevices();
        m_recorder->startRecording();
        return QTest::qWaitFor([this] { return m_recorder->isRecording(); }, 10000);
    }

    void stop()
    {
        m_camera.reset();
        m_recorder.reset();
        m_backend.reset();
        qunsetenv("FG_SIGNALLING_URL");
        Endpoints::reload();
        m_home.reset();
    }

    AudioRecorder *monitor() const { return m_recorder.get(); }
    CameraManager *camera() const { return m_camera.get(); }

    // Opens the call's panel and waits for its page to be loaded; with
    // `liveTracks` (a fake camera and microphone), for them to run too.
    CallWebView *openCall(CallWindow &window, CallManager &manager, const std::optional<QString> &id = std::nullopt,
                          bool liveTracks = true)
    {
        window.open(&manager, m_recorder.get(), m_camera.get(), id);
        DraggablePanel *panel = window.panel();
        if (!panel || !QTest::qWaitFor([&] { return panel->isVisible(); }, 10000))
            return nullptr;
        CallWebView *view = nullptr;
        if (!QTest::qWaitFor([&] { return (view = panel->findChild<CallWebView *>()) && manager.jsStartRecording; },
                             30000))
            return nullptr;
        if (liveTracks && !QTest::qWaitFor([&] { return allAre(callTracks(view->page()), QStringLiteral("live")); },
                                           20000))
            return nullptr;
        return view;
    }

    // Opens a room's panel as its host and waits for its page to be loaded
    // and the room to be live.
    SfuRoomWebView *openRoom(SfuRoomWindow &window, SfuRoomManager &room, SfuRoomMode mode,
                             const std::optional<QString> &id = std::nullopt)
    {
        window.open(mode, &room, m_recorder.get(), m_camera.get(), QStringLiteral("host"), QStringLiteral("Host"),
                    QString(), id);
        DraggablePanel *panel = window.panel();
        if (!panel || !QTest::qWaitFor([&] { return panel->isVisible(); }, 10000))
            return nullptr;
        SfuRoomWebView *view = nullptr;
        if (!QTest::qWaitFor([&] { return (view = panel->findChild<SfuRoomWebView *>()) && room.jsStartRecording; },
                             30000)
            || !QTest::qWaitFor([&] { return room.state() == SfuRoomState::live; }, 60000))
            return nullptr;
        return view;
    }

    // Starts a Full A/V recording of the call and waits for its first pictures.
    static bool startRecording(CallManager &manager)
    {
        manager.startRecording(RecordingMode::fullAV);
        return QTest::qWaitFor([&] { return manager.callRecorder()->frameCount() >= 3; }, 10000);
    }

    static bool startRecording(SfuRoomManager &room)
    {
        room.startRecording();
        return QTest::qWaitFor([&] { return room.isRecording() && room.callRecorder()->isRecording(); }, 10000);
    }

    // Waits until the call's film is saved, with or without the page's sound.
    static bool saved(CallManager &manager, int timeoutMs)
    {
        return QTest::qWaitFor([&] { return !manager.isFinishingRecording() && !manager.awaitsPageSound(); },
                               timeoutMs);
    }

    static bool saved(SfuRoomManager &room, int timeoutMs)
    {
        return QTest::qWaitFor([&] { return !room.isRecordingPending() && !room.callRecorder()->isRecording(); },
                               timeoutMs);
    }

    // Runs a script in the page and waits for its result (JSON text from the
    // page); an empty value when none came.
    static QJsonValue evaluate(QWebEnginePage *page, const QString &script)
    {
        // The answer may come after this has given up and returned: it writes
        // into state it shares, never into this frame.
        struct Answer {
            QJsonValue result;
            bool done = false;
        };
        auto answer = std::make_shared<Answer>();
        page->runJavaScript(script, [answer](const QVariant &v) {
            const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + v.toString().toUtf8() + "]");
            answer->result = doc.array().at(0);
            answer->done = true;
        });
        if (!QTest::qWaitFor([&] { return answer->done; }, 5000))
            return QJsonValue(); // the checks after it fail on the empty answer
        return answer->result;
    }

    // The readyState of every camera and microphone track the call page holds.
    static QStringList callTracks(QWebEnginePage *page)
    {
        QStringList states;
        const QJsonArray list = evaluate(page, QStringLiteral("JSON.stringify(localStream ? localStream.getTracks()"
                                                              ".map(function (t) { return t.readyState; }) : [])"))
                                    .toArray();
        for (const QJsonValue &v : list)
            states << v.toString();
        return states;
    }

    static bool allAre(const QStringList &states, const QString &state)
    {
        return !states.isEmpty() && states.count(state) == states.size();
    }

    // The page keeps the recording's sound to itself: it owes the hand-over.
    // The call page's pieces of sound streamed meanwhile are counted in
    // window.fgSoundPieces.
    static void holdBackHandOver(QWebEnginePage *page, bool room)
    {
        page->runJavaScript(room ? QStringLiteral(
                                "(function () { var h = window.webkit.messageHandlers.sfuBridge, post = h.postMessage;"
                                "  h.postMessage = function (m) { if (m && m.event === 'recordingComplete') return;"
                                "    post(m); }; })()")
                                 : QStringLiteral(
                                "(function () { var h = window.webkit.messageHandlers.callBridge, post = h.postMessage;"
                                "  window.fgSoundPieces = 0;"
                                "  h.postMessage = function (m) { if (m && m.event === 'recordingComplete') return;"
                                "    if (m && m.event === 'recordingSound') window.fgSoundPieces++; post(m); }; })()"));
    }

    // Ends the page's renderer as the kernel's out-of-memory killer would. The
    // renderer is this test's own (the engine started it for the page).
    static bool killRenderer(QWebEnginePage *page)
    {
        const qint64 pid = page->renderProcessPid();
        if (pid <= 1)
            return false;
        return ::kill(pid_t(pid), SIGKILL) == 0;
    }

private:
    std::unique_ptr<TestHome> m_home;
    std::shared_ptr<FakeAudioBackend> m_backend;
    std::unique_ptr<AudioRecorder> m_recorder;
    std::unique_ptr<CameraManager> m_camera;
};
