#include "CallManager.h"
#include "CallRecordingController.h"
#include "CallWebView.h"
#include "Endpoints.h"
#include "FilmTiming.h"
#include "KeptFilm.h"

#include <QApplication>
#include <QTest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <cmath>
#include <memory>

namespace {
// Every this often the stand-in microphone beeps and the page flashes white,
// in one turn of the page's script. Not a divisor of the page's delays, so a
// beep laid a whole delay early lands on no flash.
constexpr int kEveryMs = 1300;
constexpr int kFlashMs = 150;
constexpr double kBeepGain = 0.5;

// Injected before the call page's own script: the page's microphone is a 1 kHz
// beep over a quiet hum, made in the page, and a white cover over the page
// shows at the moment each beep starts, for as long as it lasts. The beep
// starts (and ends) once the page has drawn the frame that shows (or hides)
// the cover: on a busy machine a page draws late, and a beep begun as the
// cover was merely asked for would be heard before it could be seen.
QString standInMicrophone()
{
    return QStringLiteral(R"JS(
(() => {
  let ctx = null, gain = null, dest = null;
  function setUp() {
    if (ctx) return;
    ctx = new AudioContext();
    const beep = ctx.createOscillator();
    beep.frequency.value = 1000;
    gain = ctx.createGain();
    gain.gain.value = 0;
    const hum = ctx.createOscillator();
    hum.frequency.value = 200;
    const humGain = ctx.createGain();
    humGain.gain.value = 0.01;
    dest = ctx.createMediaStreamDestination();
    beep.connect(gain); gain.connect(dest);
    hum.connect(humGain); humGain.connect(dest);
    beep.start(); hum.start();
    const cover = document.createElement("div");
    cover.style.cssText = "position:fixed;inset:0;background:#fff;z-index:2147483647;display:none";
    document.documentElement.appendChild(cover);
    // The second frame callback runs once the frame with the change is drawn.
    const drawn = (then) => requestAnimationFrame(() => requestAnimationFrame(then));
    setInterval(() => {
      cover.style.display = "block";
      drawn(() => {
        gain.gain.setValueAtTime(%3, ctx.currentTime);
        setTimeout(() => {
          cover.style.display = "none";
          drawn(() => gain.gain.setValueAtTime(0, ctx.currentTime));
        }, %2);
      });
    }, %1);
  }
  navigator.mediaDevices.getUserMedia = () => { setUp(); return Promise.resolve(dest.stream); };
})();
)JS")
        .arg(kEveryMs)
        .arg(kFlashMs)
        .arg(kBeepGain);
}

// Whether the page's script answers `script` with true.
bool pageSays(QWebEnginePage *page, const QString &script)
{
    auto answer = std::make_shared<std::optional<bool>>();
    page->runJavaScript(script, [answer](const QVariant &v) { *answer = v.toBool(); });
    (void)QTest::qWaitFor([&] { return answer->has_value(); }, 10000);
    return answer->value_or(false);
}
} // namespace

// The call page filmed in its panel while it records its microphone, starting
// late as a busy page does: in the finished film every beep the page recorded
// is heard with the flash the page showed as it played it.
class TestCallFilmSync : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void beepsMeetTheirFlashes_data();
    void beepsMeetTheirFlashes();
    void muteIsNoGap();

private:
    std::unique_ptr<CallManager> m_call;
    std::unique_ptr<CallWebView> m_view;
};

void TestCallFilmSync::initTestCase()
{
    // The page's origin; nothing is fetched from it.
    qputenv("FG_SIGNALLING_URL", "https://127.0.0.1:9");
    Endpoints::reload();
    m_call = std::make_unique<CallManager>();
    m_call->createCall();
    m_view = std::make_unique<CallWebView>(*m_call->callID(), m_call.get());
    QVERIFY2(m_view->pageLoaded(), "resources/call-host.html is missing");
    QWebEngineScript script;
    script.setName(QStringLiteral("stand-in microphone"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setSourceCode(standInMicrophone());
    m_view->page()->scripts().insert(script);
    m_view->page()->triggerAction(QWebEnginePage::Reload);
    m_view->resize(400, 700);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    m_call->callPanel = m_view.get();
    QTRY_VERIFY_WITH_TIMEOUT(bool(m_call->jsStartRecording), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(
        pageSays(m_view->page(), QStringLiteral("document.getElementById('status').textContent"
                                                " === 'Waiting for the other side...'")),
        60000);
    // The page keeps its own start, so each case can put its delay in front of it.
    QVERIFY(pageSays(m_view->page(), QStringLiteral("window.pageStart = window.startRecording; true")));
}

void TestCallFilmSync::cleanupTestCase()
{
    m_view.reset();
    m_call.reset();
    qunsetenv("FG_SIGNALLING_URL");
    Endpoints::reload();
}

void TestCallFilmSync::beepsMeetTheirFlashes_data()
{
    QTest::addColumn<int>("pageDelayMs"); // from the film's start to the page's
    QTest::newRow("page starts at once") << 0;
    QTest::newRow("page starts 1 s late") << 1000;
    QTest::newRow("page starts 3 s late") << 3000;
}

void TestCallFilmSync::beepsMeetTheirFlashes()
{
    QFETCH(int, pageDelayMs);
    QVERIFY(pageSays(m_view->page(), QStringLiteral("window.startRecording = (mode, id) => setTimeout(() => "
                                                    "window.pageStart(mode, id), %1); true")
                                         .arg(pageDelayMs)));
    m_call->startRecording(RecordingMode::guestVideo);
    const std::optional<QString> film = m_call->savedRecordingPath();
    QVERIFY(film);
    QTest::qWait(pageDelayMs + 6000);
    m_call->stopRecording();
    QVERIFY2(QTest::qWaitFor([&] { return m_call->recordingStatus().startsWith(QStringLiteral("Saved")); }, 60000),
             qPrintable(m_call->recordingStatus()));

    // Past a third of the beep's loudness, well over the hum.
    qInfo("page %d ms late", pageDelayMs);
    const QString off = FilmTiming::beepsOffFlashes(*film, 0.33 * 2 / M_PI * kBeepGain * M_SQRT1_2, 3);
    QVERIFY2(off.isEmpty(), qPrintable(off));
    // Kept as an ordinary film, its sound beside its pictures, with nothing
    // to speak of left empty in it. The silence laid before a late page's
    // first sound came with that sound: it lies beside the pictures of the
    // time the page started.
    const QString notOrdinary = KeptFilm::notOrdinary(*film, 1.5 + pageDelayMs / 1000.0);
    QVERIFY2(notOrdinary.isEmpty(), qPrintable(notOrdinary));
}

// Muting the page's microphone twice during a recording leaves stretches of
// silence in it, which the page says are its mutes: no gaps.
void TestCallFilmSync::muteIsNoGap()
{
    QVERIFY(pageSays(m_view->page(), QStringLiteral("window.startRecording = window.pageStart; true")));
    m_call->startRecording(RecordingMode::audioOnly);
    QTest::qWait(1500);
    for (int i = 0; i < 2; ++i) {
        m_call->jsToggleMute();
        QTest::qWait(1500);
        m_call->jsToggleMute();
        QTest::qWait(1500);
    }
    m_call->stopRecording();
    QVERIFY2(QTest::qWaitFor([&] { return m_call->recordingStatus().startsWith(QStringLiteral("Saved")); }, 60000),
             qPrintable(m_call->recordingStatus()));
    QCOMPARE(m_call->recordingStatus(), CallRecordingController::savedStatus(m_call->recordingData()->size()));
}

int main(int argc, char **argv)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestCallFilmSync test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_call_film_sync.moc"
