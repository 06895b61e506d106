/*
 * Opens a set of shared libraries on first need and looks functions up in them. address() goes
 * through load(), which runs loadAll() once; a failure there is remembered, handed back by load()
 * but fatal in address().
 */
#include "LazyLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

LazyLibrary::LazyLibrary(const char *what, std::initializer_list<const char *> files) : m_what(what), m_files(files) {}

void LazyLibrary::loadAll()
{
    for (const char *file : m_files) {
        void *handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // m_loaded stays false, and since call_once counts this run as done, later calls
            // report the same error without another try.
            m_error = QString::fromLocal8Bit(::dlerror());
            return;
        }
        m_handles.insert(m_handles.begin(), handle);
    }
    m_loaded = true;
}

bool LazyLibrary::load(QString *error)
{
    std::call_once(m_once, [this] { loadAll(); });
    if (!m_loaded && error)
        *error = m_error;
    return m_loaded;
}

void *LazyLibrary::address(const char *name)
{
    QString error;
    if (!load(&error))
        fail(QStringLiteral("could not be loaded: ") + error);
    for (void *handle : m_handles)
        if (void *function = ::dlsym(handle, name))
            return function;
    fail(QStringLiteral("has no function ") + QString::fromLatin1(name));
}

void LazyLibrary::fail(const QString &message) const
{
    std::fprintf(stderr, "[%s] %s\n", m_what, message.toLocal8Bit().constData());
    std::abort();
}
