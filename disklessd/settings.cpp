#include "settings.hpp"

namespace disklessd {

daemon_settings_t daemon_settings;

}  // namespace disklessd
