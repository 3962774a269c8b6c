#pragma once
// The process's descriptor limit, where the system has one (POSIX): every socket, file and pipe
// takes a descriptor, and a process at its limit can open no connection at all, to the back-end
// or to a printer. Windows has no such per-process limit on sockets.

#include <cstddef>
#include <optional>

namespace tovarek::platform {

// Raises the process's soft descriptor limit to its hard limit, so that the agent is not held to
// the 1024 a shell usually hands on. Does nothing where there is no such limit, or when the
// system refuses.
void raiseDescriptorLimit();

// How many more descriptors the process may open before it reaches its limit; nothing where the
// system sets no limit or cannot tell. Counts the descriptors in use, so it costs a system call
// or a few per thousand of them.
std::optional<std::size_t> descriptorsLeft();

}  // namespace tovarek::platform
