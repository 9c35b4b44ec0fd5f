// What the fuzz targets share: a run directory with the repository's kex.ini, opamp.lib and two
// small data files (TAVO_DIR and the working directory), fatal errors that return to the target
// instead of ending the process, and a fresh state of the records for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Thrown through msg_hooks.fatal: the input was refused with its message, as the program would.
struct fz_refused {};

// Once per process: makes the run directory, enters it, sets TAVO_DIR and the fatal hook; the
// directory and what the runs left in it go at the process's exit. Returns the directory.
const std::string &fz_setup();
// Before every input: frees what the last one left (string pool, measured data), resets the
// records as a run does and reads kex.ini (unless `read_settings` is false).
void fz_reset(bool read_settings = true);
// A stream that reads the n bytes of data; null for n == 0 (some C libraries refuse it).
FILE *fz_open(const uint8_t *data, size_t n);
// Writes the n bytes of data into the file `path` (replacing it in place).
void fz_write(const std::string &path, const uint8_t *data, size_t n);
