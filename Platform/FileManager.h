#pragma once
#include <QString>

// Showing files to the user in the desktop's file manager.
class FileManager {
public:
    // Opens the file manager at the file's folder with the file selected
    // (org.freedesktop.FileManager1.ShowItems on the session bus), else opens
    // the folder. False when neither could be asked.
    static bool revealFile(const QString &path);
};
