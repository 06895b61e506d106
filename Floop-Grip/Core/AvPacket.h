/*
 * Declares a move-only owner of an AVPacket. get() and -> lend the pointer without giving up
 * ownership, and a moved-from object reports isNull().
 */
#pragma once

struct AVPacket;

// An AVPacket that frees itself.
class AvPacket {
public:
    AvPacket();
    ~AvPacket();
    AvPacket(AvPacket &&other) noexcept;
    AvPacket &operator=(AvPacket &&other) noexcept;
    AvPacket(const AvPacket &) = delete;
    AvPacket &operator=(const AvPacket &) = delete;

    AVPacket *get() const { return m_packet; }
    AVPacket *operator->() const { return m_packet; }
    bool isNull() const { return m_packet == nullptr; }
    void unref();

private:
    AVPacket *m_packet = nullptr;
};
