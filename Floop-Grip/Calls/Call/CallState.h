#pragma once

// The one-to-one call's state as the call model publishes it.
enum class CallState {
    idle,      // no call
    waiting,   // a call ID exists; the page connects or waits for the other side
    connected, // the page reported the peer connection
    ended,     // ended here or the other side left
};
