/* Preloaded by a test: every setuid call fails, as it may when the
   system refuses to change the user id. */
#include <errno.h>
#include <sys/types.h>

int setuid(uid_t uid)
{
    (void)uid;
    errno = EAGAIN;
    return -1;
}
