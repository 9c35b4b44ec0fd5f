// How many threads a run's parallel stretches may use: the sweep's solves, the table's text.
#pragma once

// KEX_WORKERS, the one place that reads it: -1 when it is not set or empty; 0 when it is "0"
// (one thread, which also solves each point of a sweep or fit on its own); else its number, at
// least 1 (any other text counts as 1) and at most 64.
int wrk_asked();
// wrk_asked() when KEX_WORKERS is set (its 0 gives 1 thread), else the processors that the load
// average shows idle, less one for the main thread, at most `most`, at least 1. Results never
// depend on it, only the time they take.
int wrk_count(int most);
