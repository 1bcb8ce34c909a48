#pragma once

/// Removes everything a bring-up may have left; never fails, never stops early.
void cleanNetwork();

/// The down action: the teardown, for a caller that has checked root rights.
void down();
