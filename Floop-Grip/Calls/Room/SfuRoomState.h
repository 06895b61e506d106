#pragma once

// Where the one group room stands: no room, created and waiting for the page,
// connected, or ended (cleared a few seconds later).
enum class SfuRoomState { idle, waiting, live, ended };
