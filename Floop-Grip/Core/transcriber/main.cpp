// The speech transcriber: `transcriber [--model <folder>] [--workers <n>] [--] <audio file>`.
// Prints the recognition result as JSON on standard output and exits 0; on
// failure prints why on standard error and exits 1. It runs no thread besides
// the ones recognition starts and joins, so recognition may fork its workers.
#include "SpeechRecognizer.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cstdio>
#include <cstring>

namespace {
int usage()
{
    std::fputs("usage: transcriber [--model <folder>] [--workers <n>] [--] <audio file>\n", stderr);
    return 2;
}
} // namespace

int main(int argc, char **argv)
{
    QString model, file;
    int workers = 0;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (options && std::strcmp(a, "--") == 0) {
            options = false;
        } else if (options && std::strcmp(a, "--model") == 0 && i + 1 < argc) {
            model = QFile::decodeName(argv[++i]);
        } else if (options && std::strcmp(a, "--workers") == 0 && i + 1 < argc) {
            bool ok = false;
            workers = QByteArray(argv[++i]).toInt(&ok);
            if (!ok || workers < 0)
                return usage();
        } else if (file.isEmpty() && (!options || a[0] != '-')) {
            file = QFile::decodeName(a);
        } else {
            return usage();
        }
    }
    if (file.isEmpty())
        return usage();
    QString error;
    const auto result = SpeechRecognizer(model, workers).recognizeHere(file, &error);
    if (!result) {
        std::fprintf(stderr, "%s\n", error.toUtf8().constData());
        return 1;
    }
    const QByteArray json = SpeechRecognizer::toJson(*result);
    const bool written = std::fwrite(json.constData(), 1, size_t(json.size()), stdout) == size_t(json.size())
        && std::fflush(stdout) == 0;
    return written ? 0 : 1;
}
