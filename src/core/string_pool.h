// String pool: copies of names and texts that live until the process ends; nothing is ever freed.
#pragma once

#include <cstddef>

// Copies that live until the process ends; nothing is ever freed.
char *pool_strdup(const char *s);
// A pool copy of s with `extra` further bytes of room after its terminator.
char *pool_strdup_extra(const char *s, size_t extra);
// Frees every copy at once, for a harness that reads many inputs in one process (the fuzz
// targets) after it has dropped every pointer into the pool. The program never calls it.
void pool_release_all();
