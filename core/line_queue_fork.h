// A forked child (a test's death test) has no writer threads: each queue of
// the process is taken between two writes, the texts the parent writes are
// left to the parent, and the child writes its own itself.
#pragma once

#include "core/line_queue.h"

#include <memory>

// For a queue of the process, never destroyed.
void KeepAcrossFork(std::shared_ptr<LineQueue> queue);
