/*
 * Owns one AVPacket: allocated on construction, freed on destruction, and handed over by moves
 * that leave the source null. unref() drops the data but keeps the packet for reuse.
 */
#include "AvPacket.h"

#include <utility>

extern "C" {
#include <libavcodec/packet.h>
}

AvPacket::AvPacket() : m_packet(av_packet_alloc()) {}

AvPacket::~AvPacket() { av_packet_free(&m_packet); }

AvPacket::AvPacket(AvPacket &&other) noexcept : m_packet(std::exchange(other.m_packet, nullptr)) {}

AvPacket &AvPacket::operator=(AvPacket &&other) noexcept
{
    if (this != &other) {
        av_packet_free(&m_packet);
        m_packet = std::exchange(other.m_packet, nullptr);
    }
    return *this;
}

void AvPacket::unref()
{
    if (m_packet)
        av_packet_unref(m_packet);
}
