// Identity of files: files compared by device and inode, and the inputs the run reads, which no
// output may replace. With the signals, the lowest part of the checked-file layer.
#pragma once

#include <sys/stat.h>

#include <cstdio>

// ---- identity of files ------------------------------------------------------------------------
// True when the two names are the same file: same device and inode when both exist, else the
// same path once the directory part is resolved.
bool cf_same_file(const char *a, const char *b);
// True when a and b are one file: the same device and inode.
inline bool cf_same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
// True when a and b are one file (device and inode) of one size and modification time.
bool cf_same_stamp(const struct stat &a, const struct stat &b);
// True when `name` exists and is the file open in `fp`.
bool cf_same_as_open(const char *name, FILE *fp);
// Notes that the run reads the file open in `fp` (its device, inode, size and modification time
// now), so that no output may replace it; `what` ("input file", ...) and `name` go in messages.
void cf_note_input(FILE *fp, const char *what, const char *name);
// True when the input noted for `fp` is as noted: the open file has its size and modification
// time, and `name` (unless null) still names that file with that size and time.
bool cf_input_unchanged(FILE *fp, const char *name);
