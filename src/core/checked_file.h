// Files the run writes, written so that no failure passes unseen and no file the run reads is
// replaced, in four parts: identity of files and the claim of the outputs (file_identity), files
// made beside their targets and renamed over them once complete, with the one checked exchange
// (scratch_file), the held result table (held_table), and the run's scratch files removed on the
// signals that end a run (run_signals).
#pragma once

#include "core/file_identity.h"
#include "core/held_table.h"
#include "core/run_signals.h"
#include "core/scratch_file.h"
