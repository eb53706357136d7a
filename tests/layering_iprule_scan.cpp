// Compiled by the layering tests with the include directories of a target. iprule is below the
// run, so with iprule's it must not build, for the one reason that the run's header is not on its
// path; with the run's own it builds, so that nothing else in this file can be the reason.
#include "iprule/iprule.h"
#include "scan/scan.h"
