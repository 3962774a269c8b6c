#pragma once
// Windows only: what the SCM's control handler and the stop-request queue say to each other.

namespace tovarek::platform {

// Puts a stop request on the registered queue, as the console's handler does; false when no
// queue is registered yet.
bool queueStopRequest();

// The queue is registered: tells the SCM that the service runs and accepts stop and shutdown.
void reportServiceRunning();

}  // namespace tovarek::platform
