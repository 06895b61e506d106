#pragma once
#include "RecordingOutcome.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

// What a call's or a room's window tells of a recording saved after its
// panel closed: once the recording is done, what became of it, when that is
// less than all. One watch at a time; a new one replaces the last.
class RecordingSavedWatch {
public:
    // What the watch reads of the recording's model.
    struct Reading {
        std::function<bool()> saving;                // still recording, saving or waiting for its sound
        std::function<RecordingOutcome()> outcome;   // how it ended
        std::function<QString()> said;               // that end, as the panel says it
    };

    ~RecordingSavedWatch() { stop(); }

    // Tells nothing of the recording watched (another has begun).
    void stop() { QObject::disconnect(m_connection); }

    // Watches `model`, read by `reading` each time it emits `changed`, and
    // calls `tell` with what the panel says once it is done, unless it kept
    // all. `context` holds `tell`: it goes with it.
    template <typename Model>
    void watch(Model *model, void (Model::*changed)(), QObject *context, Reading reading,
               std::function<void(const QString &said)> tell)
    {
        stop();
        const QPointer<Model> guard(model);
        const auto check = [this, guard, reading, tell] {
            if (!guard || reading.saving())
                return;
            stop();
            const QString said = reading.said();
            if (!said.isEmpty() && reading.outcome().severity() != RecordingOutcome::Severity::ok)
                tell(said);
        };
        m_connection = QObject::connect(model, changed, context, check);
        check();
    }

private:
    QMetaObject::Connection m_connection;
};
