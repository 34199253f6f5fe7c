/*
 * Defines the shared settings with the values they hold until set-up.
 */
#include "settings.hpp"

namespace skewprobe {

int raw_socket = -1;
bool terminal_mode = false;
int probe_ident = 0;
int option_length = 0;
sockaddr_in peer_address{};
const char* peer_name = "";

}  // namespace skewprobe
