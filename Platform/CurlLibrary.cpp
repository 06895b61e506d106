#include "CurlLibrary.h"

#include <cstdarg>
#include <curl/curl.h>

LazyLibrary &curlLibrary()
{
    // The run-time name of the library the program is built against (its ABI
    // has kept this number since 2006).
    static LazyLibrary library("libcurl", {"libcurl.so.4"});
    return library;
}

// The libcurl functions the program calls.
#define FG_CURL_FORWARD(ret, name, params, args) FG_LAZY_FORWARD(curlLibrary(), ret, name, params, args)

FG_CURL_FORWARD(CURLcode, curl_global_init, (long flags), (flags))
FG_CURL_FORWARD(CURL *, curl_easy_init, (void), ())
FG_CURL_FORWARD(void, curl_easy_cleanup, (CURL *curl), (curl))
FG_CURL_FORWARD(const char *, curl_easy_strerror, (CURLcode code), (code))
FG_CURL_FORWARD(curl_slist *, curl_slist_append, (curl_slist *list, const char *data), (list, data))
FG_CURL_FORWARD(void, curl_slist_free_all, (curl_slist *list), (list))
FG_CURL_FORWARD(CURLM *, curl_multi_init, (void), ())
FG_CURL_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM *multi, CURL *curl), (multi, curl))
FG_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM *multi, CURL *curl), (multi, curl))
FG_CURL_FORWARD(CURLMcode, curl_multi_perform, (CURLM *multi, int *running), (multi, running))
FG_CURL_FORWARD(CURLMsg *, curl_multi_info_read, (CURLM *multi, int *left), (multi, left))
FG_CURL_FORWARD(CURLMcode, curl_multi_poll,
                (CURLM *multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int *ret),
                (multi, extra_fds, extra_nfds, timeout_ms, ret))
FG_CURL_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM *multi), (multi))
#undef FG_CURL_FORWARD

// The two functions that take their value as a variadic argument. The option
// number says the value's type, as libcurl reads it.
extern "C" __attribute__((visibility("hidden"))) CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...)
{
    static const auto real = curlLibrary().function<CURLcode (*)(CURL *, CURLoption, ...)>("curl_easy_setopt");
    va_list ap;
    va_start(ap, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = real(curl, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        result = real(curl, option, va_arg(ap, void *));
    else if (option < CURLOPTTYPE_OFF_T)
        result = real(curl, option, va_arg(ap, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        result = real(curl, option, va_arg(ap, curl_off_t));
    else
        result = real(curl, option, va_arg(ap, void *));
    va_end(ap);
    return result;
}

extern "C" __attribute__((visibility("hidden"))) CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...)
{
    static const auto real = curlLibrary().function<CURLcode (*)(CURL *, CURLINFO, ...)>("curl_easy_getinfo");
    va_list ap;
    va_start(ap, info);
    // Every item is read into the place the caller points at.
    const CURLcode result = real(curl, info, va_arg(ap, void *));
    va_end(ap);
    return result;
}
