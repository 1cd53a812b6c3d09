#pragma once
#include <signal.h>

namespace tamrel::config {
struct Config;
}

namespace tamrel::cmd {

// The server role: the start-up steps in order, the listener, the wait for a stop signal
// (taken from `stop_signals`, which the caller has blocked) and the graceful shutdown.
// Returns only after a shutdown; every start-up failure ends the process with 1.
void RunServer(config::Config& cfg, const sigset_t& stop_signals);

}  // namespace tamrel::cmd
