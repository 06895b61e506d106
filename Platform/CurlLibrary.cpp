#include "CurlLibrary.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <dlfcn.h>
#include <mutex>

namespace {
// The run-time name of the library the program is built against (its ABI has
// kept this number since 2006).
constexpr const char *kLibrary = "libcurl.so.4";

std::once_flag s_once;
std::atomic<bool> s_loaded{false};
void *s_handle = nullptr;
QString s_error;

void loadOnce()
{
    s_handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!s_handle) {
        s_error = QString::fromLocal8Bit(::dlerror());
        return;
    }
    s_loaded = true;
}

[[noreturn]] void fail(const QString &message)
{
    std::fprintf(stderr, "[CurlLibrary] %s\n", message.toLocal8Bit().constData());
    std::abort();
}
} // namespace

bool CurlLibrary::load(QString *error)
{
    std::call_once(s_once, loadOnce);
    if (!s_loaded && error)
        *error = s_error;
    return s_loaded;
}

bool CurlLibrary::isLoaded()
{
    return s_loaded;
}

void *CurlLibrary::address(const char *name)
{
    QString error;
    if (!load(&error))
        fail(QStringLiteral("libcurl could not be loaded: ") + error);
    if (void *function = ::dlsym(s_handle, name))
        return function;
    fail(QStringLiteral("libcurl has no function ") + QString::fromLatin1(name));
}

// The libcurl functions the program calls, each forwarding to the loaded
// library. They are hidden, so they stand in for libcurl only inside this
// program: a library it loads never binds to them.
#define FG_CURL_FORWARD(ret, name, params, args)                                                                     \
    extern "C" __attribute__((visibility("hidden"))) ret name params                                                 \
    {                                                                                                                \
        static const auto real = CurlLibrary::function<decltype(&::name)>(#name);                                  \
        return real args;                                                                                            \
    }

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
    static const auto real = CurlLibrary::function<CURLcode (*)(CURL *, CURLoption, ...)>("curl_easy_setopt");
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
    static const auto real = CurlLibrary::function<CURLcode (*)(CURL *, CURLINFO, ...)>("curl_easy_getinfo");
    va_list ap;
    va_start(ap, info);
    // Every item is read into the place the caller points at.
    const CURLcode result = real(curl, info, va_arg(ap, void *));
    va_end(ap);
    return result;
}
