#pragma once
#include <QByteArray>
#include <vector>

// A folder's entries read straight from getdents64: one read usually holds a
// whole recordings folder, so a folder costs an open, two reads and a close.
class FolderEntries {
public:
    struct Entry {
        QByteArray name;
        unsigned char type; // d_type: DT_UNKNOWN where the file system gives none
    };
    // Appends the entries of the open folder `fd` but "." and ".."; false when
    // it cannot be read.
    static bool read(int fd, std::vector<Entry> &entries);
};
