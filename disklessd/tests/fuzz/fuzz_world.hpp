// A throwaway world for a fuzz target: a hosts file for nss_wrapper and a
// boot-parameter file, both in memory (memfd), so that nothing is left on
// disk however the target ends.
#pragma once

#include <string>

namespace disklessd_fuzz {

// Writes the hosts file (client1, client2, nofile, server1 of
// test.example, as in the tests) and points nss_wrapper at it; returns the
// folder that names both files.
const std::string& world_dir();

// Writes content as the boot-parameter file and makes it the daemon's.
void write_params(const std::string& content);

}  // namespace disklessd_fuzz
