#include "Mp4Boxes.h"

#include "PositionalIo.h"

#include <algorithm>

namespace Mp4Boxes {

quint64 be(const char *p, int bytes)
{
    quint64 v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | quint8(p[i]);
    return v;
}

void setBe(char *p, quint64 v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        p[i] = char(v & 0xff);
}

void put(QByteArray &b, quint64 v, int bytes)
{
    const qsizetype at = b.size();
    b.resize(at + bytes);
    setBe(b.data() + at, v, bytes);
}

QByteArray box(const char *type, const QByteArray &body)
{
    QByteArray b;
    b.reserve(body.size() + 8);
    put(b, quint64(body.size()) + 8, 4);
    b.append(type, 4);
    return b + body;
}

QByteArray fullBox(const char *type, int version, quint32 flags, const QByteArray &body)
{
    QByteArray head;
    put(head, quint64(version) << 24 | (flags & 0xffffff), 4);
    return box(type, head + body);
}

QByteArray freeBox(qint64 size)
{
    QByteArray free;
    put(free, quint64(size), 4);
    free.append("free", 4);
    free.resize(std::max<qint64>(size, 8), '\0');
    return free;
}

bool boxAt(const ReadAt &read, qint64 at, qint64 end, Box *b)
{
    char head[16];
    if (at < 0 || end - at < 8)
        return false;
    const qint64 want = std::min<qint64>(16, end - at);
    if (read(head, want, at) != want)
        return false;
    quint64 n = be(head, 4);
    int header = 8;
    if (n == 1) {
        if (end - at < 16)
            return false;
        n = be(head + 8, 8);
        header = 16;
    }
    if (n < quint64(header) || n > quint64(end - at))
        return false;
    b->type = QByteArray(head + 4, 4);
    b->at = at;
    b->size = qint64(n);
    b->header = header;
    return true;
}

bool boxAt(int fd, qint64 at, qint64 end, Box *b)
{
    return boxAt([fd](char *into, qint64 size, qint64 offset) { return PositionalIo::readAt(fd, into, size, offset); },
                 at, end, b);
}

bool childrenOf(const QByteArray &bytes, qint64 from, qint64 to, QList<Box> *out)
{
    out->clear();
    if (from < 0 || to > bytes.size() || from > to)
        return false;
    for (qint64 at = from; at < to;) {
        if (to - at < 8)
            return false;
        quint64 n = be(bytes.constData() + at, 4);
        int header = 8;
        if (n == 1) {
            if (to - at < 16)
                return false;
            n = be(bytes.constData() + at + 8, 8);
            header = 16;
        }
        if (n < quint64(header) || n > quint64(to - at))
            return false;
        out->append(Box{bytes.mid(at + 4, 4), at, qint64(n), header});
        at += qint64(n);
    }
    return true;
}

const Box *find(const QList<Box> &boxes, const char *type)
{
    for (const Box &b : boxes)
        if (b.type == type)
            return &b;
    return nullptr;
}

int versionOf(const QByteArray &bytes, const Box &b)
{
    return b.size > b.header && b.bodyAt() < bytes.size() ? quint8(bytes.at(b.bodyAt())) : 0;
}

} // namespace Mp4Boxes
