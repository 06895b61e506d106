/*
 * Gives the program's calls to sphinxbase and pocketsphinx a path to a library loaded at run time.
 * A call enters a forward named after the real function, which goes through the one LazyLibrary
 * object they share and passes its arguments on. Fixed signatures take one macro line each, with
 * types that must agree with the included headers; cmd_ln_init is written by hand because its
 * variadic list does not fit such a line.
 */
#include "PocketsphinxLibrary.h"

#include <cstdarg>
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

// The object is built at the first call, so a forward reached from another static object's
// constructor still finds it ready.
LazyLibrary &pocketsphinxLibrary()
{
    // The run-time name of the library the program is built against; it brings
    // sphinxbase with it, and a look-up in it sees both.
    static LazyLibrary library("pocketsphinx", {"libpocketsphinx.so.3"});
    return library;
}

// The functions the program calls.
#define FG_PS_FORWARD(ret, name, params, args) FG_LAZY_FORWARD(pocketsphinxLibrary(), ret, name, params, args)

// sphinxbase
FG_PS_FORWARD(void, err_set_logfp, (FILE *stream), (stream))
FG_PS_FORWARD(int32, cmd_ln_free_r, (cmd_ln_t *cmdln), (cmdln))
FG_PS_FORWARD(double, cmd_ln_float_r, (cmd_ln_t *cmdln, char const *name), (cmdln, name))
FG_PS_FORWARD(fe_t *, fe_init_auto_r, (cmd_ln_t *config), (config))
FG_PS_FORWARD(int, fe_get_output_size, (fe_t *fe), (fe))
FG_PS_FORWARD(int, fe_start_utt, (fe_t *fe), (fe))
FG_PS_FORWARD(int, fe_process_frames,
              (fe_t *fe, int16 const **inout_spch, size_t *inout_nsamps, mfcc_t **buf_cep, int32 *inout_nframes,
               int32 *out_frameidx),
              (fe, inout_spch, inout_nsamps, buf_cep, inout_nframes, out_frameidx))
FG_PS_FORWARD(int, fe_end_utt, (fe_t *fe, mfcc_t *out_cepvector, int32 *out_nframes), (fe, out_cepvector, out_nframes))
FG_PS_FORWARD(int, fe_free, (fe_t *fe), (fe))
FG_PS_FORWARD(void, cmn_live_set, (cmn_t *cmn, mfcc_t const *vec), (cmn, vec))
FG_PS_FORWARD(logmath_t *, logmath_init, (float64 base, int shift, int use_table), (base, shift, use_table))
FG_PS_FORWARD(int, logmath_free, (logmath_t *lmath), (lmath))
FG_PS_FORWARD(ngram_model_t *, ngram_model_read,
              (cmd_ln_t *config, const char *file_name, ngram_file_type_t file_type, logmath_t *lmath),
              (config, file_name, file_type, lmath))
FG_PS_FORWARD(int, ngram_model_free, (ngram_model_t *model), (model))
FG_PS_FORWARD(uint32 const *, ngram_model_get_counts, (ngram_model_t *model), (model))
FG_PS_FORWARD(const char *, ngram_word, (ngram_model_t *model, int32 wid), (model, wid))

// pocketsphinx
FG_PS_FORWARD(arg_t const *, ps_args, (void), ())
FG_PS_FORWARD(ps_decoder_t *, ps_init, (cmd_ln_t *config), (config))
FG_PS_FORWARD(int, ps_free, (ps_decoder_t *ps), (ps))
FG_PS_FORWARD(cmd_ln_t *, ps_get_config, (ps_decoder_t *ps), (ps))
FG_PS_FORWARD(feat_t *, ps_get_feat, (ps_decoder_t *ps), (ps))
FG_PS_FORWARD(int, ps_set_lm, (ps_decoder_t *ps, const char *name, ngram_model_t *lm), (ps, name, lm))
FG_PS_FORWARD(int, ps_set_search, (ps_decoder_t *ps, const char *name), (ps, name))
FG_PS_FORWARD(int, ps_start_stream, (ps_decoder_t *ps), (ps))
FG_PS_FORWARD(int, ps_start_utt, (ps_decoder_t *ps), (ps))
FG_PS_FORWARD(int, ps_process_raw, (ps_decoder_t *ps, int16 const *data, size_t n_samples, int no_search, int full_utt),
              (ps, data, n_samples, no_search, full_utt))
FG_PS_FORWARD(int, ps_end_utt, (ps_decoder_t *ps), (ps))
FG_PS_FORWARD(ps_seg_t *, ps_seg_iter, (ps_decoder_t *ps), (ps))
FG_PS_FORWARD(ps_seg_t *, ps_seg_next, (ps_seg_t *seg), (seg))
FG_PS_FORWARD(char const *, ps_seg_word, (ps_seg_t *seg), (seg))
FG_PS_FORWARD(void, ps_seg_frames, (ps_seg_t *seg, int *out_sf, int *out_ef), (seg, out_sf, out_ef))
#undef FG_PS_FORWARD

namespace {
// The most option strings one cmd_ln_init call passes on (names and values).
constexpr int kMaxOptionStrings = 32;
} // namespace

// Takes its options as a variadic list of strings ending with a null one. The
// list is passed on whole; the unused places after its end are never read.
extern "C" __attribute__((visibility("hidden"))) cmd_ln_t *cmd_ln_init(cmd_ln_t *inout_cmdln, arg_t const *defn,
                                                                       int32 strict, ...)
{
    using Init = cmd_ln_t *(*)(cmd_ln_t *, arg_t const *, int32, ...);
    // Looked up once, at the first call, and kept. The type stays variadic like the real function:
    // a call through a fixed-argument type would be undefined behaviour.
    static const auto real = pocketsphinxLibrary().function<Init>("cmd_ln_init");
    // One place more than the limit, for the ending null: 32 strings fill s[0] to s[31] and the
    // null lands in s[32]. Zeroing keeps the places after a shorter list null.
    const char *s[kMaxOptionStrings + 1] = {};
    va_list ap;
    va_start(ap, strict);
    int n = 0;
    // The bound is tested before va_arg, so at most 33 values are taken. Two options with their
    // values give four strings: s[4] takes the null and n stops at 4.
    while (n <= kMaxOptionStrings && (s[n] = va_arg(ap, const char *)))
        ++n;
    va_end(ap);
    // With n at 33 the array holds no null, and the real function would read on past its last
    // argument.
    if (n > kMaxOptionStrings)
        pocketsphinxLibrary().fail(
            QStringLiteral("cmd_ln_init takes at most %1 option strings here").arg(kMaxOptionStrings));
    // A va_list cannot be passed to a variadic parameter, so all 33 places are written out; their
    // number must change together with kMaxOptionStrings.
    return real(inout_cmdln, defn, strict, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11],
                s[12], s[13], s[14], s[15], s[16], s[17], s[18], s[19], s[20], s[21], s[22], s[23], s[24], s[25], s[26],
                s[27], s[28], s[29], s[30], s[31], s[32]);
}
