#pragma once
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <optional>

// One audio or video recording found in the recordings folder.
struct Recording {
    QString id;                          // the media file's absolute path
    QUrl url;                            // file URL of the media file
    std::optional<QUrl> folderURL;       // its call, room or agent folder, when it has one
    std::optional<QUrl> thumbnailURL;    // thumbnail.jpg, else thumbnail.png beside it
    std::optional<QUrl> transcriptURL;   // transcript.txt beside it
    std::optional<QUrl> soundURL;        // a call film's sound (audio.wav beside its video.mp4), not listed apart
    QDateTime date;                      // when the file was made
    double duration = 0;                 // not measured by the scan
    QString filename;                    // the display title, not the file name
    bool recovered = false;              // made by the start-up recovery of a cut-off recording

    // The transcript's text, read from disk at every call; none when there is no
    // transcript or it cannot be read as UTF-8.
    std::optional<QString> transcript() const;
};
Q_DECLARE_METATYPE(Recording)
