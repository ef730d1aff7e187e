// The monotonic clock.
#include "engine/clock.h"

#include <time.h>

int64_t tftp_mono_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so a 32-bit time_t cannot overflow; nanoseconds round down.
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}
