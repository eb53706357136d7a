#include "scan/engine.h"

namespace scan {

// Windows has no open-file limit to raise: a socket is a kernel handle, and a process may hold
// millions of them. What bounds a run there is the system's: the non-paged memory that every
// socket takes (WSAENOBUFS when it runs out), the ephemeral ports an outgoing connection needs
// (16,384 by default, 49152-65535, each kept two minutes in TIME_WAIT after a connection this
// side closed), and no select() set (Asio waits on an I/O completion port). So the settings stay
// as they are; a probe that gets WSAEMFILE or WSAENOBUFS all the same waits for a socket of its
// run to close, as on Linux (probe::Connections). The limit is reported as 0: none.
DescriptorBudget fit_descriptor_limit(probe::Settings& settings) {
    return {0, settings.max_in_flight};
}

}  // namespace scan
