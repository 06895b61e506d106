#pragma once

// Fills the application's window factories with the real main view and the
// first-run window, and gives the uploader its placeholder thumbnail drawer.
// Tests leave them unset or put fakes in.
class AppFactories {
public:
    static void install();
};
