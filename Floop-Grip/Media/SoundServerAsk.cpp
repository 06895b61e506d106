/*
 * Asks the PulseAudio server, within a time limit, for its name and its default source. The
 * caller's thread drives a private main loop, and the callbacks run inside it one after another:
 * stateChanged() asks for the server once connected, serverAnswered() asks for the source, and
 * sourceAnswered() ends the chain. They share one Asking on the caller's stack, so the context
 * must be silenced and released before the function returns.
 */
#include "SoundServerAsk.h"

#include <QDeadlineTimer>

#include <algorithm>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

namespace {
// done means that no further answer is awaited, through success or failure; info tells which. Each
// path that ends the chain must set it, or the caller waits out its whole time limit.
struct Asking {
    SoundServerInfo info;
    bool done = false;
};

// Comes once with the source and eol 0, then again without a source and with eol above 0, which
// finishes the answer.
void sourceAnswered(pa_context *, const pa_source_info *source, int eol, void *data)
{
    auto *asking = static_cast<Asking *>(data);
    if (source) {
        asking->info.hasDefaultSource = true;
        asking->info.sourceFlags = source->flags;
    }
    // A negative end: the default source has gone since the server named it.
    if (eol != 0)
        asking->done = true;
}

void serverAnswered(pa_context *context, const pa_server_info *server, void *data)
{
    auto *asking = static_cast<Asking *>(data);
    if (!server) {
        asking->done = true;
        return;
    }
    asking->info.reachable = true;
    asking->info.serverName = QString::fromUtf8(server->server_name);
    // A server without a default source is a full answer: reachable, with no microphone.
    if (!server->default_source_name || !*server->default_source_name) {
        asking->done = true;
        return;
    }
    pa_operation *operation =
        pa_context_get_source_info_by_name(context, server->default_source_name, &sourceAnswered, asking);
    // This gives up only our reference; the request goes on and its callback still comes.
    if (operation)
        pa_operation_unref(operation);
    else
        asking->done = true;
}

void stateChanged(pa_context *context, void *data)
{
    auto *asking = static_cast<Asking *>(data);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        if (pa_operation *operation = pa_context_get_server_info(context, &serverAnswered, asking))
            pa_operation_unref(operation);
        else
            asking->done = true;
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        asking->done = true;
        break;
    default:
        break;
    }
}
} // namespace

SoundServerInfo askSoundServer(int timeoutMs)
{
    Asking asking;
    pa_mainloop *loop = pa_mainloop_new();
    if (!loop)
        return {};
    pa_context *context = pa_context_new(pa_mainloop_get_api(loop), "Floop-Grip");
    if (context) {
        pa_context_set_state_callback(context, &stateChanged, &asking);
        // NOAUTOSPAWN keeps the question from starting a server where none runs.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            const QDeadlineTimer deadline(timeoutMs);
            while (!asking.done) {
                // Microseconds left, waited for in steps of a second at most, which also keeps the
                // value within int. With 3000 ms the first wait is capped at 1000000 of about
                // 3000000.
                const qint64 left = deadline.remainingTimeNSecs() / 1000;
                if (left <= 0 || pa_mainloop_prepare(loop, int(std::min<qint64>(left, 1000000))) < 0
                    || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
                    break;
            }
        }
        // Disconnecting ends the context, whose state callback would then
        // mark an unfinished answer done.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_mainloop_free(loop);
    // Half an answer (the time ran out after the server's name) says nothing
    // of the microphone, which is what counts.
    if (!asking.done)
        return {};
    return asking.info;
}
