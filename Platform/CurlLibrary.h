#pragma once
#include "LazyLibrary.h"

// libcurl, loaded the first time the program calls it rather than at start.
// With the TLS, Kerberos, LDAP and SSH libraries it pulls in it is about
// twenty shared objects, some of which set themselves up when loaded; the
// HTTP engine loads it on its own thread, so the first window never waits
// for it. CurlLibrary.cpp forwards every libcurl function the program uses.
LazyLibrary &curlLibrary();
