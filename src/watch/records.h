#pragma once

// The records the watcher shares with the split setup.
#include "split/cgroup.h"
#include "split/status.h"
