#pragma once
#include <QtGlobal>

// Reading and writing at a place in an open file, carried on after a signal
// interrupts a call or a call moves fewer bytes than asked, so callers see
// only whole results.
namespace PositionalIo {
// Up to `size` bytes at `offset` into `into`: how many were read, fewer only
// at the file's end; -1 on a read error (errno says which).
qint64 readAt(int fd, char *into, qint64 size, qint64 offset);
// All `size` bytes of `data` at `offset`; false when they could not all be
// written (errno says why, or is 0 when a write took nothing).
bool writeAt(int fd, const char *data, qint64 size, qint64 offset);
} // namespace PositionalIo
