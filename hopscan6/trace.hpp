// All of the tracer's modules at once, for code outside the program that
// drives several of them (the benchmarks). The program's own files include
// the headers of the modules they use.
#pragma once

#include "command_line.hpp"
#include "hop_loop.hpp"
#include "output.hpp"
#include "privilege.hpp"
#include "probe.hpp"
#include "reply.hpp"
#include "settings.hpp"
#include "setup.hpp"
#include "state.hpp"
