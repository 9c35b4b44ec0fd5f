// How many threads a run's parallel stretches may use: the sweep's solves, the table's text.
#pragma once

// KEX_WORKERS from the environment when set (1 keeps everything on one thread; at most 64), else
// the processors that the load average shows idle, less one for the main thread, at most
// `most`, at least 1. Results never depend on it, only the time they take.
int wrk_count(int most);
