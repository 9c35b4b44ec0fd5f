// Files the run writes, written so that no failure passes unseen and no file the run reads is
// replaced, in four parts whose calls go one way, from the top down: the claim of the outputs and
// the held result table (held_table), files made beside their targets and renamed over them once
// complete, with the one checked exchange (scratch_file), and at the bottom the identity of files
// with the targets the claim holds (file_identity) and the signals that end a run, which remove
// the run's live scratch names (run_signals).
#pragma once

#include "core/file_identity.h"
#include "core/held_table.h"
#include "core/run_signals.h"
#include "core/scratch_file.h"
