#pragma once

// Blocks for at least the given number of microseconds, and not much longer:
// neither a signal nor the wake-up latency of the sleep stretches or cuts it.
void pacePause(unsigned microseconds);
