/* The monotonic clock the engine runs on: reply deadlines, the give-up
 * clock, round-trip samples and the progress callback's pace. Read here
 * and passed on as `now`, so what decides on time can be tested without
 * one. */
#ifndef TFTPC_CLOCK_H
#define TFTPC_CLOCK_H

#include <stdint.h>

/* CLOCK_MONOTONIC in microseconds, and in milliseconds. */
int64_t tftp_mono_us(void);
static inline int64_t tftp_mono_ms(void) { return tftp_mono_us() / 1000; }

#endif
