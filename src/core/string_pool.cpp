// String pool: copies of names and texts in chunks that live until the process ends.

#include "core/string_pool.h"

#include <cstdlib>
#include <cstring>

#include "core/messages.h"

// ---- string pool ----------------------------------------------------------------------------
// Chunks of 1024 bytes; a string of more than 1023 bytes gets a block of its own. Every chunk
// and block starts with a link to the one before, so all of them stay reachable.

constexpr size_t POOL_CHUNK = 1024;

struct poolblock {
  poolblock *prev;
};

static poolblock *pool_blocks = nullptr;  // every chunk and long block, newest first

static char *pool_next = nullptr;         // next free byte of the current chunk

static size_t pool_free = 0;              // free bytes of the current chunk

// n bytes from the current chunk, a new chunk when it has too few left (the rest stays unused), or
// a block of their own when n > 1023; never null (malloc failure is fatal).
static char *pool_alloc(size_t n) {
  if (n > POOL_CHUNK - 1) {
    auto *b = static_cast<poolblock *>(malloc(sizeof(poolblock) + n));
    if (!b) fatal("malloc1");
    b->prev = pool_blocks;
    pool_blocks = b;
    return reinterpret_cast<char *>(b + 1);
  }
  if (n > pool_free) {
    auto *b = static_cast<poolblock *>(malloc(sizeof(poolblock) + POOL_CHUNK));
    if (!b) fatal("malloc2");
    b->prev = pool_blocks;
    pool_blocks = b;
    pool_next = reinterpret_cast<char *>(b + 1);
    pool_free = POOL_CHUNK;
  }
  char *p = pool_next;
  pool_next += n;
  pool_free -= n;
  return p;
}

char *pool_strdup(const char *s) { return pool_strdup_extra(s, 0); }

char *pool_strdup_extra(const char *s, size_t extra) {
  const size_t len = strlen(s);
  char *p = pool_alloc(len + 1 + extra);
  memcpy(p, s, len + 1);
  return p;
}


void pool_release_all() {
  while (pool_blocks) {
    poolblock *prev = pool_blocks->prev;
    free(pool_blocks);
    pool_blocks = prev;
  }
  pool_next = nullptr;
  pool_free = 0;
}
