// Starts https requests to a peer that takes the connection and never answers
// the TLS hello, then ends the way the program ends (the event loop quits, the
// application object goes, the exit handlers run) while they start up.
// Arguments: the peer's port, how many requests, after how many milliseconds,
// and how many threads spin beside them on the one processor the process gets
// (a busy machine, where the TLS start-up takes long).
#include "Http.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QTimer>
#include <sched.h>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one); // inherited by every thread started later
    for (int i = std::atoi(argv[4]); i > 0; --i)
        std::thread([] {
            volatile unsigned long n = 0;
            for (;;)
                n = n + 1;
        }).detach();
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QUrl url(QStringLiteral("https://127.0.0.1:%1/hello").arg(args.at(1)));
    std::vector<QCoro::Task<HttpReply>> sending;
    for (int i = args.at(2).toInt(); i > 0; --i)
        sending.push_back(Http::get(Http::request(url, 30000)));
    QTimer::singleShot(args.at(3).toInt(), &app, [] { QCoreApplication::exit(0); });
    return app.exec();
}
