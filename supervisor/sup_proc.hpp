// The supervisor's only contact with child processes, one unit per concern:
// starting, polling, reaping and signalling children (sup_spawn), the process
// table and /proc (sup_proctable), and the network health probes (sup_probe).
#pragma once

#include "sup_probe.hpp"
#include "sup_proctable.hpp"
#include "sup_spawn.hpp"
