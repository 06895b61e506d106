/*
 * Defines the program's entry points to FFmpeg, one forwarder per function, all going through a
 * single LazyLibrary object. A call made elsewhere under an FFmpeg name arrives at its forwarder,
 * which names avLibraries() as the place to find the real function. Each entry gives the return
 * type, the name, the typed parameters and then the same parameters as bare names, in the same
 * order; the signatures have to agree with the headers included here. A function newly used
 * elsewhere needs its own entry, while inline helpers such as av_q2d come from the headers and
 * need none.
 */
#include "AvLibraries.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// The object is a function-local static, so it is built on the first call, exactly once even if
// several threads arrive together, and does not depend on the order in which other files' globals
// are set up. Each name joins a fixed part to the major version taken from the headers: with a
// LIBAVCODEC_VERSION_MAJOR of 60 it reads "libavcodec.so.60". Only the major number counts, so a
// minor update of the libraries still matches, while a new major version needs a rebuild. The
// order matters too: libavutil comes first because the rest use it, and libavformat last because
// it needs libavcodec.
LazyLibrary &avLibraries()
{
    // By their run-time names (those this program was built against), each
    // after the ones it needs.
    static LazyLibrary libraries("FFmpeg", {
        "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
        "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
        "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
        "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
        "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
    });
    // Every forwarder below passes this call as its first argument, so they all share the one set
    // of libraries, and callers get a reference to that set, not a copy. When adding an entry, put
    // it under the library that exports the function and repeat the parameter names exactly in the
    // last list; swapping two of the same type, such as the width and height of sws_getContext,
    // would still compile and pass wrong values. Functions without parameters take (void) and an
    // empty list, as av_frame_alloc does.
    return libraries;
}

// The FFmpeg functions the program calls.
#define FG_AV_FORWARD(ret, name, params, args) FG_LAZY_FORWARD(avLibraries(), ret, name, params, args)

// libavutil
FG_AV_FORWARD(AVAudioFifo *, av_audio_fifo_alloc, (enum AVSampleFormat sample_fmt, int channels, int nb_samples), (sample_fmt, channels, nb_samples))
FG_AV_FORWARD(void, av_audio_fifo_free, (AVAudioFifo *af), (af))
FG_AV_FORWARD(int, av_audio_fifo_read, (AVAudioFifo *af, void **data, int nb_samples), (af, data, nb_samples))
FG_AV_FORWARD(int, av_audio_fifo_size, (AVAudioFifo *af), (af))
FG_AV_FORWARD(int, av_audio_fifo_write, (AVAudioFifo *af, void **data, int nb_samples), (af, data, nb_samples))
FG_AV_FORWARD(int, av_channel_layout_copy, (AVChannelLayout *dst, const AVChannelLayout *src), (dst, src))
FG_AV_FORWARD(void, av_channel_layout_default, (AVChannelLayout *ch_layout, int nb_channels), (ch_layout, nb_channels))
FG_AV_FORWARD(void, av_free, (void *ptr), (ptr))
FG_AV_FORWARD(void, av_freep, (void *ptr), (ptr))
FG_AV_FORWARD(void *, av_malloc, (size_t size), (size))
FG_AV_FORWARD(void, av_channel_layout_uninit, (AVChannelLayout *channel_layout), (channel_layout))
FG_AV_FORWARD(void, av_dict_free, (AVDictionary **m), (m))
FG_AV_FORWARD(int, av_dict_set, (AVDictionary **pm, const char *key, const char *value, int flags), (pm, key, value, flags))
FG_AV_FORWARD(double, av_display_rotation_get, (const int32_t matrix[9]), (matrix))
FG_AV_FORWARD(AVFrame *, av_frame_alloc, (void), ())
FG_AV_FORWARD(void, av_frame_free, (AVFrame **frame), (frame))
FG_AV_FORWARD(int, av_frame_get_buffer, (AVFrame *frame, int align), (frame, align))
FG_AV_FORWARD(int, av_frame_make_writable, (AVFrame *frame), (frame))
FG_AV_FORWARD(void, av_frame_unref, (AVFrame *frame), (frame))
FG_AV_FORWARD(void, av_log_set_level, (int level), (level))
FG_AV_FORWARD(int, av_opt_set, (void *obj, const char *name, const char *val, int search_flags), (obj, name, val, search_flags))
FG_AV_FORWARD(int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq), (a, bq, cq))
FG_AV_FORWARD(int, av_samples_set_silence, (uint8_t **audio_data, int offset, int nb_samples, int nb_channels, enum AVSampleFormat sample_fmt), (audio_data, offset, nb_samples, nb_channels, sample_fmt))
FG_AV_FORWARD(int, av_strerror, (int errnum, char *errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size))

// libavcodec
FG_AV_FORWARD(AVPacket *, av_packet_alloc, (void), ())
FG_AV_FORWARD(void, av_packet_free, (AVPacket **pkt), (pkt))
FG_AV_FORWARD(void, av_packet_rescale_ts, (AVPacket *pkt, AVRational tb_src, AVRational tb_dst), (pkt, tb_src, tb_dst))
FG_AV_FORWARD(void, av_packet_unref, (AVPacket *pkt), (pkt))
FG_AV_FORWARD(AVCodecContext *, avcodec_alloc_context3, (const AVCodec *codec), (codec))
FG_AV_FORWARD(const AVCodec *, avcodec_find_decoder, (enum AVCodecID id), (id))
FG_AV_FORWARD(const AVCodec *, avcodec_find_encoder_by_name, (const char *name), (name))
FG_AV_FORWARD(void, avcodec_free_context, (AVCodecContext **avctx), (avctx))
FG_AV_FORWARD(const char *, avcodec_get_name, (enum AVCodecID id), (id))
FG_AV_FORWARD(int, avcodec_open2, (AVCodecContext *avctx, const AVCodec *codec, AVDictionary **options), (avctx, codec, options))
FG_AV_FORWARD(int, avcodec_parameters_copy, (AVCodecParameters *dst, const AVCodecParameters *src), (dst, src))
FG_AV_FORWARD(int, avcodec_parameters_from_context, (AVCodecParameters *par, const AVCodecContext *codec), (par, codec))
FG_AV_FORWARD(int, avcodec_parameters_to_context, (AVCodecContext *codec, const AVCodecParameters *par), (codec, par))
FG_AV_FORWARD(int, avcodec_receive_frame, (AVCodecContext *avctx, AVFrame *frame), (avctx, frame))
FG_AV_FORWARD(int, avcodec_receive_packet, (AVCodecContext *avctx, AVPacket *avpkt), (avctx, avpkt))
FG_AV_FORWARD(int, avcodec_send_frame, (AVCodecContext *avctx, const AVFrame *frame), (avctx, frame))
FG_AV_FORWARD(int, avcodec_send_packet, (AVCodecContext *avctx, const AVPacket *avpkt), (avctx, avpkt))

// libavformat
FG_AV_FORWARD(const AVInputFormat *, av_find_input_format, (const char *short_name), (short_name))
FG_AV_FORWARD(int, av_interleaved_write_frame, (AVFormatContext *s, AVPacket *pkt), (s, pkt))
FG_AV_FORWARD(int, av_read_frame, (AVFormatContext *s, AVPacket *pkt), (s, pkt))
FG_AV_FORWARD(uint8_t *, av_stream_get_side_data, (const AVStream *stream, enum AVPacketSideDataType type, size_t *size), (stream, type, size))
FG_AV_FORWARD(int, av_write_trailer, (AVFormatContext *s), (s))
FG_AV_FORWARD(int, avformat_alloc_output_context2, (AVFormatContext **ctx, const AVOutputFormat *oformat, const char *format_name, const char *filename), (ctx, oformat, format_name, filename))
FG_AV_FORWARD(void, avformat_close_input, (AVFormatContext **s), (s))
FG_AV_FORWARD(int, avformat_find_stream_info, (AVFormatContext *ic, AVDictionary **options), (ic, options))
FG_AV_FORWARD(void, avformat_free_context, (AVFormatContext *s), (s))
FG_AV_FORWARD(AVStream *, avformat_new_stream, (AVFormatContext *s, const AVCodec *c), (s, c))
FG_AV_FORWARD(int, avformat_open_input, (AVFormatContext **ps, const char *url, const AVInputFormat *fmt, AVDictionary **options), (ps, url, fmt, options))
FG_AV_FORWARD(int, avformat_write_header, (AVFormatContext *s, AVDictionary **options), (s, options))
FG_AV_FORWARD(AVIOContext *, avio_alloc_context, (unsigned char *buffer, int buffer_size, int write_flag, void *opaque, int (*read_packet)(void *opaque, uint8_t *buf, int buf_size), int (*write_packet)(void *opaque, uint8_t *buf, int buf_size), int64_t (*seek)(void *opaque, int64_t offset, int whence)), (buffer, buffer_size, write_flag, opaque, read_packet, write_packet, seek))
FG_AV_FORWARD(int, avio_closep, (AVIOContext **s), (s))
FG_AV_FORWARD(void, avio_context_free, (AVIOContext **s), (s))
FG_AV_FORWARD(void, avio_flush, (AVIOContext *s), (s))
FG_AV_FORWARD(int64_t, avio_seek, (AVIOContext *s, int64_t offset, int whence), (s, offset, whence))
FG_AV_FORWARD(int, avio_open, (AVIOContext **s, const char *url, int flags), (s, url, flags))
FG_AV_FORWARD(void, avio_write, (AVIOContext *s, const unsigned char *buf, int size), (s, buf, size))

// libswscale
FG_AV_FORWARD(void, sws_freeContext, (struct SwsContext *swsContext), (swsContext))
FG_AV_FORWARD(struct SwsContext *, sws_getContext, (int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH, enum AVPixelFormat dstFormat, int flags, SwsFilter *srcFilter, SwsFilter *dstFilter, const double *param), (srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
FG_AV_FORWARD(int, sws_scale, (struct SwsContext *c, const uint8_t *const srcSlice[], const int srcStride[], int srcSliceY, int srcSliceH, uint8_t *const dst[], const int dstStride[]), (c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride))

// libswresample
FG_AV_FORWARD(int, swr_alloc_set_opts2, (struct SwrContext **ps, AVChannelLayout *out_ch_layout, enum AVSampleFormat out_sample_fmt, int out_sample_rate, AVChannelLayout *in_ch_layout, enum AVSampleFormat in_sample_fmt, int in_sample_rate, int log_offset, void *log_ctx), (ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout, in_sample_fmt, in_sample_rate, log_offset, log_ctx))
FG_AV_FORWARD(int, swr_convert, (struct SwrContext *s, uint8_t **out, int out_count, const uint8_t **in , int in_count), (s, out, out_count, in, in_count))
FG_AV_FORWARD(void, swr_free, (struct SwrContext **s), (s))
FG_AV_FORWARD(int, swr_get_out_samples, (struct SwrContext *s, int in_samples), (s, in_samples))
FG_AV_FORWARD(int, swr_init, (struct SwrContext *s), (s))
#undef FG_AV_FORWARD
