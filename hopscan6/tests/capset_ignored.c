/* Preloaded by a test: capset reports success and changes nothing, as a
   broken or intercepted system call might. */
#include <linux/capability.h>

int capset(cap_user_header_t header, const cap_user_data_t data)
{
    (void)header;
    (void)data;
    return 0;
}
